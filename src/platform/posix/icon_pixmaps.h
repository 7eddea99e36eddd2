#pragma once

#include <span>

namespace wickerlane::platform {

// The program's icon drawn at one size: rows top to bottom, four bytes a
// pixel (red, green, blue, alpha; not premultiplied).
struct IconRgba {
  int width;
  int height;
  const unsigned char* rgba;  // width * height * 4 bytes
};

// The icon at a few sizes, smallest first, made from its SVG at build time.
std::span<const IconRgba> iconPixmaps();

}  // namespace wickerlane::platform
