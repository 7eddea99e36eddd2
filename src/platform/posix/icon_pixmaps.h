#pragma once

#include <span>

namespace wickerlane::platform {

// The program's icon drawn at one size: rows top to bottom, four bytes a
// pixel (alpha, red, green, blue; not premultiplied), as a
// StatusNotifierItem's pixmaps take them.
struct IconPixmap {
  int width;
  int height;
  const unsigned char* argb;  // width * height * 4 bytes
};

// The icon at a few sizes, smallest first, made from its SVG at build time.
std::span<const IconPixmap> iconPixmaps();

}  // namespace wickerlane::platform
