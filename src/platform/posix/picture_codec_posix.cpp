#include "platform/picture_codec.h"
#include "platform/posix/png_from_jpeg.h"

namespace wickerlane::platform {

JpegToPng jpegToPngEncoder() { return &pngFromJpeg; }

}  // namespace wickerlane::platform
