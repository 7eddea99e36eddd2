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

// On all the cores (0), or on the given number of tasks.
void BM_JpegAsPngVsDecodingAlone(benchmark::State& state) {
  const auto& jpeg = photo();
  const unsigned threads = state.range(0) == 0 ? pngEncodingThreads() : static_cast<unsigned>(state.range(0));
  double decode = 0, png = 0;
  std::size_t pngBytes = 0;
  for (auto _ : state) {
    decode += seconds([&] {
      auto pixels = decodeJpeg(jpeg);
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
BENCHMARK(BM_JpegAsPngVsDecodingAlone)->Arg(0)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
