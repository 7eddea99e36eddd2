#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace wickerlane::platform {

// A decoded picture: 8-bit channels (1 gray, 3 RGB, 4 BGRA), rows top to
// bottom.
struct Pixels {
  std::uint32_t width = 0, height = 0, channels = 0;
  std::vector<std::uint8_t> bytes;
};

// The EXIF orientation (1 to 8) of a JPEG's APP1 segment; 1 without one,
// and for anything that is no JPEG. A phone's photo taken upright is often
// stored sideways with orientation 6: a viewer turns it, while a bitmap or
// a PNG on the clipboard has no such tag.
int exifOrientation(std::span<const std::uint8_t> jpeg);

// The pixels turned as the orientation asks, so that they stand upright: 2
// to 4 mirror or turn half round, 5 to 8 swap width and height. Written
// here, for both platforms' decoders, because neither libjpeg-turbo's
// decoding nor wine's WIC turns a picture by its tag. On `tasks` tasks at
// once, each turning its own rows of the result.
Pixels upright(Pixels in, int orientation, unsigned tasks = 1);

}  // namespace wickerlane::platform
