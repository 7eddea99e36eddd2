#include "platform/picture_orientation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace wickerlane::platform {
namespace {

std::uint32_t bigOrLittle(std::span<const std::uint8_t> b, std::size_t at, std::size_t n, bool big) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{b[at + i]} << (8 * (big ? n - 1 - i : i));
  return v;
}

}  // namespace

int exifOrientation(std::span<const std::uint8_t> jpeg) {
  // The segments before the picture: FF D8, then FF xx with a 16-bit length.
  std::size_t at = 2;
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return 1;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = bigOrLittle(jpeg, at + 2, 2, true);
    if (marker == 0xDA || length < 2 || at + 2 + length > jpeg.size()) return 1;  // the picture itself, or cut
    const auto segment = jpeg.subspan(at + 4, length - 2);
    static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
    if (marker == 0xE1 && segment.size() >= 14 && std::equal(segment.begin(), segment.begin() + 6, kExif)) {
      const auto tiff = segment.subspan(6);
      const bool big = tiff[0] == 'M' && tiff[1] == 'M';
      if (!big && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
      const std::size_t ifd = bigOrLittle(tiff, 4, 4, big);
      if (ifd + 2 > tiff.size()) return 1;
      const std::size_t entries = bigOrLittle(tiff, ifd, 2, big);
      for (std::size_t i = 0; i < entries && ifd + 2 + (i + 1) * 12 <= tiff.size(); ++i) {
        const std::size_t entry = ifd + 2 + i * 12;
        if (bigOrLittle(tiff, entry, 2, big) == 0x0112) {
          const auto value = static_cast<int>(bigOrLittle(tiff, entry + 8, 2, big));
          return value >= 1 && value <= 8 ? value : 1;
        }
      }
      return 1;
    }
    at += 2 + length;
  }
  return 1;
}

Pixels upright(Pixels in, int orientation, unsigned tasks) {
  if (orientation < 2 || orientation > 8) return in;
  const std::int64_t w = in.width, h = in.height;
  const std::size_t c = in.channels;
  const bool swaps = orientation >= 5;
  Pixels out{static_cast<std::uint32_t>(swaps ? h : w), static_cast<std::uint32_t>(swaps ? w : h), in.channels,
             std::vector<std::uint8_t>(in.bytes.size())};
  // Where the pixel that lands at (x, y) comes from: base + x * across +
  // y * down, in pixels of `in`.
  struct Source {
    std::int64_t base, across, down;
  };
  const Source from[9] = {
      {0, 1, w},          {0, 1, w},                  // 0 and 1: as stored
      {w - 1, -1, w},                                 // 2: mirrored
      {(h - 1) * w + w - 1, -1, -w},                  // 3: half round
      {(h - 1) * w, 1, -w},                           // 4: upside down
      {0, w, 1},                                      // 5: transposed
      {(h - 1) * w, -w, 1},                           // 6: a quarter round
      {(h - 1) * w + w - 1, -w, -1},                  // 7: transversed
      {w - 1, w, -1},                                 // 8: three quarters round
  };
  const Source s = from[orientation];
  // Tile by tile, so that the reads of a turn stay within a few cache lines
  // (row by row, every pixel of a turned row is on another line).
  constexpr std::uint32_t kTile = 64;
  const std::uint8_t* const source = in.bytes.data();
  std::uint8_t* const target = out.bytes.data();
  // A row of tiles: the rows [ty, ty + kTile) of the result.
  auto turnTileRow = [&](std::uint32_t ty) {
    for (std::uint32_t tx = 0; tx < out.width; tx += kTile) {
      const std::uint32_t xEnd = std::min(tx + kTile, out.width), yEnd = std::min(ty + kTile, out.height);
      for (std::uint32_t y = ty; y < yEnd; ++y) {
        std::int64_t at = s.base + std::int64_t{tx} * s.across + std::int64_t{y} * s.down;
        std::uint8_t* to = target + (std::size_t{y} * out.width + tx) * c;
        // A copy of a size known here for the common sizes: a call per
        // pixel costs more than the turn itself.
        auto copy = [&]<std::size_t n>() {
          for (std::uint32_t x = tx; x < xEnd; ++x, at += s.across, to += n) {
            std::memcpy(to, source + static_cast<std::size_t>(at) * n, n);
          }
        };
        switch (c) {
          case 1: copy.template operator()<1>(); break;
          case 3: copy.template operator()<3>(); break;
          case 4: copy.template operator()<4>(); break;
          default:
            for (std::uint32_t x = tx; x < xEnd; ++x, at += s.across, to += c) {
              std::memcpy(to, source + static_cast<std::size_t>(at) * c, c);
            }
        }
      }
    }
  };
  // The rows of tiles taken in turn by the tasks.
  const std::uint32_t tileRows = (out.height + kTile - 1) / kTile;
  std::atomic<std::uint32_t> next{0};
  auto work = [&] {
    for (std::uint32_t row = next++; row < tileRows; row = next++) turnTileRow(row * kTile);
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < std::min<unsigned>(tasks, tileRows); ++i) helpers.emplace_back(work);
    work();
  }
  return out;
}

}  // namespace wickerlane::platform
