/*
 * Hands each JPEG to pngFromJpeg through a callable that converts it to PNG.
 */
#include "platform/picture_codec.h"
#include "platform/posix/png_from_jpeg.h"

namespace wickerlane::platform {

JpegToPng jpegToPngEncoder() {
  return [](std::span<const std::uint8_t> jpeg) { return pngFromJpeg(jpeg); };
}

}  // namespace wickerlane::platform
