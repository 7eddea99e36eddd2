// The check that a sealed item was not delivered before: the cost per item
// of taking a new one (its digest, the lookup, the record written to the
// file) at the bound of 100,000 remembered items, against opening the
// smallest item itself (a six-digit code: base64 and AES-256-GCM), which
// every delivery pays anyway; and the file's size at the bound.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <random>

#include "common/base64.h"
#include "delivery/delivered_items.h"
#include "delivery/envelope_crypto.h"

namespace wickerlane {
namespace {

SealBytes randomSeal(std::mt19937_64& random) {
  SealBytes seal;
  for (auto& b : seal) b = static_cast<std::uint8_t>(random());
  return seal;
}

void BM_TakeAtTheBoundAgainstOpeningACode(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / ("wickerlane-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "delivered-items";
  std::mt19937_64 random(7);
  auto opened = DeliveredItems::open(file, true);
  for (std::size_t i = 0; i < kRememberedItems; ++i) opened.items.take(sealIdentity(randomSeal(random)));

  // A sealed six-digit code.
  Bytes key(32), nonce(12), sealed(6 + 16);
  RAND_bytes(key.data(), 32);
  RAND_bytes(nonce.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, sealed.data(), &n, reinterpret_cast<const std::uint8_t*>("493817"), 6);
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 6);
  EVP_CIPHER_CTX_free(ctx);
  const std::string nonceB64 = encodeBase64(nonce), sealedB64 = encodeBase64(sealed);

  double takeNs = 0, openNs = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    const SealBytes seal = randomSeal(random);
    const auto a = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(opened.items.take(sealIdentity(seal)));
    const auto b = std::chrono::steady_clock::now();
    std::string text = sealedB64;
    benchmark::DoNotOptimize(openInPlace(nonceB64, text, key));
    const auto c = std::chrono::steady_clock::now();
    takeNs += std::chrono::duration<double, std::nano>(b - a).count();
    openNs += std::chrono::duration<double, std::nano>(c - b).count();
    ++rounds;
  }
  state.counters["take_ns"] = takeNs / static_cast<double>(rounds);
  state.counters["open_code_ns"] = openNs / static_cast<double>(rounds);
  state.counters["take_vs_open"] = takeNs / openNs;
  state.counters["file_bytes_max"] =
      static_cast<double>(kDeliveredItemsHeader.size() + (kRememberedItems + kRememberedItemsSlack) * sizeof(SealIdentity));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_TakeAtTheBoundAgainstOpeningACode)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wickerlane
