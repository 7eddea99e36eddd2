#pragma once

#include <string>

#include "platform/picture_orientation.h"

namespace wickerlane::platform {

// The picture as one standard PNG (8-bit gray or RGB, every row filtered
// "up", fastest compression), encoded on `threads` tasks at once: the rows
// are cut into as many bands, each band filtered and deflated on its own and
// ended on a byte with a full flush, and the bands joined into one zlib
// stream whose Adler-32 is combined from theirs, as parallel gzip tools do.
// The bands cost a few hundred bytes each of compression. Any task.
[[nodiscard]] std::string encodePng(const Pixels& pixels, unsigned threads);

// The tasks a picture is encoded on here: the cores, at most 16.
unsigned pngEncodingThreads();

}  // namespace wickerlane::platform
