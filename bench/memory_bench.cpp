// Heap held while one photo envelope is read from its JSON text and handled,
// measured with counting allocation functions, as a fraction of the text's
// size (reading) and of its base64 size (handling).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <new>

#include "delivery/delivery_handler.h"
#include "json/json_writer.h"

namespace {

// Bytes held right now by allocations made through the replaced operator new, counted as
// malloc_usable_size reports them, so the allocator's rounding is included.
std::atomic<std::size_t> gLive{0};
// Highest value gLive has reached since the benchmark last stored into it; the benchmark resets it
// to the live count before each measured phase.
std::atomic<std::size_t> gPeak{0};

// fetch_add returns the old count, so adding `bytes` gives the new one. On failure
// compare_exchange_weak reloads `peak`, and the loop ends once the stored peak is at least `live`.
// Relaxed order is enough because only the numbers are read.
void noteAllocation(std::size_t bytes) {
  const std::size_t live = gLive.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  // The usable size is recorded, not `bytes`, because operator delete gets only the pointer and
  // has to subtract exactly what was added here.
  noteAllocation(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
// The size argument is ignored so that sized and unsized deletes subtract the same usable size.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace wickerlane {
namespace {

// Clipboard and browser calls succeed without doing anything, so the handling peak is only the
// handler's own heap.
class QuietDesktop final : public DesktopActions {
 public:
  Result<void> copyTextWindows(std::string_view) override { return {}; }
  Result<void> copyImageWindows(const std::filesystem::path&) override { return {}; }
  bool openBrowser(std::string_view) override { return true; }
};

// The sealed form is plaintext plus a 16-byte tag. For 8 MiB that is 8,388,624 bytes, whose base64
// is 4 × 2,796,208 = 11,184,832 characters.
std::string sealedPhotoEnvelope(const Bytes& key, std::size_t bytes) {
  Bytes nonce(12), plain(bytes), sealed(bytes + 16);
  RAND_bytes(nonce.data(), 12);
  RAND_bytes(plain.data(), static_cast<int>(plain.size()));
  std::copy_n("\xff\xd8\xff", 3, plain.begin());  // a JPEG's signature
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + bytes);
  EVP_CIPHER_CTX_free(ctx);
  const std::string nonceB64 = encodeBase64(nonce), sealedB64 = encodeBase64(sealed);
  return json::writeObject({{"id", std::string_view("photo-1")},
                            {"kind", std::string_view("photo")},
                            {"nonceB64", std::string_view(nonceB64)},
                            {"ciphertextB64", std::string_view(sealedB64)},
                            {"mimeType", std::string_view("image/jpeg")}},
                           json::Layout::Compact);
}

void BM_PhotoEnvelopePeakHeap(benchmark::State& state) {
  Bytes key(32);
  RAND_bytes(key.data(), 32);
  const std::string text = sealedPhotoEnvelope(key, 8 << 20);
  const auto folder = std::filesystem::temp_directory_path() / "wickerlane-memory-bench";
  std::filesystem::create_directories(folder);
  QuietDesktop desktop;
  double readPeak = 0, handlePeak = 0, n = 0;
  for (auto _ : state) {
    // A fresh handler each round; it is built before the counters are reset, so its own
    // allocations are not part of either peak.
    DeliveryHandler handler(key, folder, desktop, [](std::string_view) {});
    const std::size_t beforeRead = gLive.load();
    gPeak.store(beforeRead);
    auto envelope = readWireEnvelope(text).value();
    // Each round overwrites the values, so the counters report the last of the five rounds.
    readPeak = static_cast<double>(gPeak.load() - beforeRead) / static_cast<double>(text.size());
    n = static_cast<double>(envelope.CiphertextB64.size());

    const std::size_t beforeHandle = gLive.load();
    gPeak.store(beforeHandle);
    handler.handleEnvelope("LOCAL", std::move(envelope));
    handlePeak = static_cast<double>(gPeak.load() - beforeHandle);
  }
  std::filesystem::remove_all(folder);
  state.counters["base64_MiB"] = n / (1 << 20);
  state.counters["read_extra_per_body"] = readPeak;       // target: at most 1 (the envelope's own copy)
  state.counters["handle_extra_per_N"] = handlePeak / n;  // target: at most 1
}
BENCHMARK(BM_PhotoEnvelopePeakHeap)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace wickerlane
