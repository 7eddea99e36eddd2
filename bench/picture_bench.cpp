// A 12-megapixel photo offered on the clipboard as PNG: the whole making of
// the PNG against decoding the JPEG alone, which any reader of the picture
// pays. The photo is a gradient with sensor-like noise, as a camera's.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include "platform/posix/png_encoder.h"
#include "platform/posix/png_from_jpeg.h"

namespace {

using wickerlane::platform::decodeJpeg;
using wickerlane::platform::pngFromJpeg;
using wickerlane::platform::pngEncodingThreads;

constexpr int kWidth = 4000, kHeight = 3000;

const std::vector<std::uint8_t>& photo() {
  static const std::vector<std::uint8_t> jpeg = [] {
    std::vector<std::uint8_t> rgb(std::size_t(kWidth) * kHeight * 3);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 6);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &rgb[(std::size_t(y) * kWidth + x) * 3];
        const double base[3] = {60 + 120.0 * x / kWidth, 90 + 100.0 * y / kHeight, 160 - 80.0 * x / kWidth};
        for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::clamp(base[k] + noise(random), 0.0, 255.0));
      }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0) std::abort();
    std::vector<std::uint8_t> made(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return made;
  }();
  return jpeg;
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The photo as a phone stores one taken upright: sideways, with an EXIF
// orientation of 6.
const std::vector<std::uint8_t>& sidewaysPhoto() {
  static const std::vector<std::uint8_t> jpeg = [] {
    std::vector<std::uint8_t> made = photo();
    // APP1: "Exif\0\0", a big-endian TIFF header, IFD0 with 0x0112 SHORT 1 = 6.
    const std::uint8_t app1[] = {0xFF, 0xE1, 0, 34,  'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                                 0,    1,    0x01, 0x12, 0,   3,   0,   0,   0, 1, 0,   6,   0, 0, 0, 0, 0, 0};
    made.insert(made.begin() + 2, std::begin(app1), std::end(app1));
    return made;
  }();
  return jpeg;
}

// On all the cores (0), or on the given number of tasks; the photo upright
// (second argument 1) or sideways (6).
void BM_JpegAsPngVsDecodingAlone(benchmark::State& state) {
  const auto& jpeg = state.range(1) == 6 ? sidewaysPhoto() : photo();
  const unsigned threads = state.range(0) == 0 ? pngEncodingThreads() : static_cast<unsigned>(state.range(0));
  double decode = 0, png = 0;
  std::size_t pngBytes = 0;
  for (auto _ : state) {
    // Decoding alone: the photo as stored, not turned.
    decode += seconds([&] {
      auto pixels = decodeJpeg(photo());
      if (!pixels) std::abort();
      benchmark::DoNotOptimize(pixels->bytes.data());
    });
    // As the clipboard gets it: decoded and encoded, the two overlapping.
    png += seconds([&] {
      const auto made = pngFromJpeg(jpeg, threads);
      if (!made) std::abort();
      pngBytes = made->size();
    });
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = decode / n * 1e3;
  state.counters["png_ms"] = png / n * 1e3;
  state.counters["ratio"] = png / decode;  // target: at most 2 on 8 cores
  state.counters["threads"] = threads;
  state.counters["jpeg_MB"] = static_cast<double>(jpeg.size()) / 1e6;
  state.counters["png_MB"] = static_cast<double>(pngBytes) / 1e6;
}
BENCHMARK(BM_JpegAsPngVsDecodingAlone)
    ->Args({0, 1})
    ->Args({2, 1})
    ->Args({1, 1})
    ->Args({0, 6})
    ->Args({2, 6})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
