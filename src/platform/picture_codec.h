#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/error.h"

namespace wickerlane::platform {

// Makes a PNG of a JPEG picture, for a clipboard that many programs read
// only as PNG; fails on a picture it cannot decode.
using JpegToPng = std::function<Result<std::string>(std::span<const std::uint8_t> jpeg)>;

// POSIX: libjpeg-turbo and libpng (posix/png_from_jpeg.h). Windows: none
// (empty): its clipboard takes the decoded bitmap.
JpegToPng jpegToPngEncoder();

}  // namespace wickerlane::platform
