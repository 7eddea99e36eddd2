#include "platform/picture_orientation.h"

#include <algorithm>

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

Pixels upright(Pixels in, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const std::uint32_t w = in.width, h = in.height, c = in.channels;
  const bool swaps = orientation >= 5;
  Pixels out{swaps ? h : w, swaps ? w : h, c, std::vector<std::uint8_t>(in.bytes.size())};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t dx = x, dy = y;
      switch (orientation) {
        case 2: dx = w - 1 - x; break;
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;
        case 4: dy = h - 1 - y; break;
        case 5: dx = y; dy = x; break;
        case 6: dx = h - 1 - y; dy = x; break;
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;
        case 8: dx = y; dy = w - 1 - x; break;
      }
      const std::uint8_t* from = &in.bytes[(std::size_t{y} * w + x) * c];
      std::uint8_t* to = &out.bytes[(std::size_t{dy} * out.width + dx) * c];
      for (std::uint32_t k = 0; k < c; ++k) to[k] = from[k];
    }
  }
  return out;
}

}  // namespace wickerlane::platform
