#include "platform/posix/png_from_jpeg.h"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <memory>

namespace wickerlane::platform {
namespace {

using Decompressor = std::unique_ptr<void, decltype(&tjDestroy)>;

std::uint32_t bigOrLittle(std::span<const std::uint8_t> b, std::size_t at, std::size_t n, bool big) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{b[at + i]} << (8 * (big ? n - 1 - i : i));
  return v;
}

// Turns the pixels as the orientation asks: 2 to 4 mirror or turn half
// round, 5 to 8 swap width and height.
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

struct PngOutput {
  std::string bytes;
};

void appendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngOutput*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), length);
}
[[noreturn]] void pngFailed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// libpng reports errors by a long jump back to here; nothing with a
// destructor lives in this frame.
bool encodePng(const Pixels& pixels, PngOutput* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPng, nullptr);
  // The picture is on the delivery's road: the fastest compression, with
  // the one filter that does best on photographs at it.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, pixels.width, pixels.height, 8, pixels.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{pixels.width} * pixels.channels;
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(pixels.bytes.data() + y * stride));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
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

Result<Pixels> decodeJpeg(std::span<const std::uint8_t> jpeg) {
  Decompressor tj(tjInitDecompress(), &tjDestroy);
  if (!tj) return fail("jpeg: no decompressor");
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* const data = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(tj.get(), data, size, &width, &height, &subsampling, &colorspace) != 0) {
    return fail(ErrorKind::invalid, std::string("jpeg: ") + tjGetErrorStr2(tj.get()));
  }
  if (width <= 0 || height <= 0 || std::uint64_t(width) * std::uint64_t(height) > kLargestPngPixels) {
    return fail(ErrorKind::invalid, "jpeg: too large to offer as PNG");
  }
  const bool gray = colorspace == TJCS_GRAY;
  Pixels pixels{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), gray ? 1u : 3u, {}};
  pixels.bytes.resize(std::size_t(width) * std::size_t(height) * pixels.channels);
  if (tjDecompress2(tj.get(), data, size, pixels.bytes.data(), width, 0, height, gray ? TJPF_GRAY : TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {  // a warning (a damaged stretch) still gives the picture
    return fail(ErrorKind::invalid, std::string("jpeg: ") + tjGetErrorStr2(tj.get()));
  }
  return upright(std::move(pixels), exifOrientation(jpeg));
}

Result<std::string> pngFromJpeg(std::span<const std::uint8_t> jpeg) {
  auto pixels = decodeJpeg(jpeg);
  if (!pixels) return fail(pixels.error());
  PngOutput out;
  if (!encodePng(*pixels, &out)) return fail("png: could not be encoded");
  return std::move(out.bytes);
}

}  // namespace wickerlane::platform
