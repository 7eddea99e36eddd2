#include "platform/posix/png_from_jpeg.h"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <memory>

namespace wickerlane::platform {
namespace {

using Decompressor = std::unique_ptr<void, decltype(&tjDestroy)>;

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
