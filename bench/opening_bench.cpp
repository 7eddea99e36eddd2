// Opening a photo envelope: base64 plus AES-256-GCM against OpenSSL's bare
// AES-256-GCM over the same bytes, and the base64 decoder against OpenSSL's
// EVP_DecodeBlock over the same text. Each pair is alternated in one
// benchmark so that both see the same machine, and reported as a ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

#include "common/base64.h"
#include "delivery/envelope_crypto.h"

namespace wickerlane {
namespace {

constexpr std::size_t kPhotoBytes = 8 << 20;

struct SealedPhoto {
  Bytes key = Bytes(32);
  Bytes nonce = Bytes(12);
  Bytes sealed;  // ciphertext and tag
  std::string nonceB64, sealedB64;
};

const SealedPhoto& photo() {
  static const SealedPhoto p = [] {
    SealedPhoto s;
    RAND_bytes(s.key.data(), 32);
    RAND_bytes(s.nonce.data(), 12);
    Bytes plain(kPhotoBytes);
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));
    s.sealed.resize(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, s.key.data(), s.nonce.data());
    EVP_EncryptUpdate(ctx, s.sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, s.sealed.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.sealed.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    s.nonceB64 = encodeBase64(s.nonce);
    s.sealedB64 = encodeBase64(s.sealed);
    return s;
  }();
  return p;
}

double seconds(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bareGcm(const SealedPhoto& p, Bytes& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const int length = static_cast<int>(p.sealed.size() - 16);
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, p.key.data(), p.nonce.data());
  EVP_DecryptUpdate(ctx, out.data(), &n, p.sealed.data(), length);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(p.sealed.data()) + length);
  if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) std::abort();
  EVP_CIPHER_CTX_free(ctx);
}

// Opening as the delivery handler does: the envelope's text decoded and
// opened where it lies. Each round opens a fresh copy of the text, made
// outside the timing (the server has the text in memory already).
void BM_OpenPhotoVsBareGcm(benchmark::State& state) {
  const auto& p = photo();
  Bytes out(p.sealed.size());
  std::string text;
  text.reserve(p.sealedB64.size());
  double bare = 0, open = 0;
  for (auto _ : state) {
    text.assign(p.sealedB64);
    bare += seconds([&] { bareGcm(p, out); });
    open += seconds([&] {
      auto plain = openInPlace(p.nonceB64, text, p.key);
      if (!plain || plain->size() != kPhotoBytes) std::abort();
      benchmark::DoNotOptimize(plain->data());
    });
  }
  state.counters["bare_ms"] = bare / static_cast<double>(state.iterations()) * 1e3;
  state.counters["open_ms"] = open / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = bare / open;  // target: at least 0.9
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPhotoBytes));
}
BENCHMARK(BM_OpenPhotoVsBareGcm)->Unit(benchmark::kMillisecond);

void BM_Base64VsEvpDecodeBlock(benchmark::State& state) {
  const auto& p = photo();
  Bytes evpOut(p.sealedB64.size());
  Bytes ours;
  double evp = 0, mine = 0;
  for (auto _ : state) {
    evp += seconds([&] {
      const int n = EVP_DecodeBlock(evpOut.data(), reinterpret_cast<const unsigned char*>(p.sealedB64.data()),
                                    static_cast<int>(p.sealedB64.size()));
      benchmark::DoNotOptimize(n);
    });
    mine += seconds([&] {
      if (!decodeBase64(p.sealedB64, ours)) std::abort();
      benchmark::DoNotOptimize(ours.data());
    });
  }
  state.counters["evp_ms"] = evp / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ours_ms"] = mine / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = evp / mine;  // target: at least 1.5
}
BENCHMARK(BM_Base64VsEvpDecodeBlock)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wickerlane
