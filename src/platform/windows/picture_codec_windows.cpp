/*
 * Returns a default-constructed JpegToPng as Windows' encoder.
 */
#include "platform/picture_codec.h"

namespace wickerlane::platform {

JpegToPng jpegToPngEncoder() { return {}; }

}  // namespace wickerlane::platform
