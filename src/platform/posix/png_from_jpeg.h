#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/picture_orientation.h"
#include "platform/posix/png_encoder.h"

namespace wickerlane::platform {

// The largest picture made into PNG: 50 megapixels (150 MB of pixels while
// it is encoded), above what phone cameras save by default. Beyond, the
// picture goes on the clipboard as the JPEG it is.
inline constexpr std::uint64_t kLargestPngPixels = 50'000'000;

// Decodes a JPEG with libjpeg-turbo, turned upright as its EXIF orientation
// says (a phone's photo taken upright is stored sideways with orientation 6:
// a viewer turns it, a PNG has no such tag). Fails on a picture it cannot
// decode or one larger than kLargestPngPixels. The turn on `tasks` tasks.
// Any task.
[[nodiscard]] Result<Pixels> decodeJpeg(std::span<const std::uint8_t> jpeg, unsigned tasks = 1);

// The same picture as a PNG (fast compression, on `threads` tasks, every
// core by default). An upright one (no EXIF turn) is encoded band by band
// while its next rows are decoded; a turned one is decoded whole, turned
// (on as many tasks), then encoded. Any task.
[[nodiscard]] Result<std::string> pngFromJpeg(std::span<const std::uint8_t> jpeg,
                                              unsigned threads = pngEncodingThreads());

}  // namespace wickerlane::platform
