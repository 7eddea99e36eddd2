#include "platform/posix/png_from_jpeg.h"

#include "platform/posix/png_encoder.h"

#include <turbojpeg.h>

#include <memory>

namespace wickerlane::platform {
namespace {

using Decompressor = std::unique_ptr<void, decltype(&tjDestroy)>;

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
  std::string png = encodePng(*pixels, pngEncodingThreads());
  if (png.empty()) return fail("png: could not be encoded");
  return png;
}

}  // namespace wickerlane::platform
