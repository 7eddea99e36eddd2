#include "platform/posix/png_from_jpeg.h"

#include <cstddef>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <memory>
#include <thread>

namespace wickerlane::platform {
namespace {

using Decompressor = std::unique_ptr<void, decltype(&tjDestroy)>;

// An upright JPEG read a few rows at a time through libjpeg's own interface
// (TurboJPEG's decodes a whole picture in one call), so that its rows can be
// encoded as they come. libjpeg ends a failing call by calling error_exit,
// which jumps back to the setjmp of the call that failed; only plain data
// lives between the two.
struct RowReader {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  std::jmp_buf failed{};
  char why[JMSG_LENGTH_MAX] = {};
  bool made = false;

  ~RowReader() {
    if (made) jpeg_destroy_decompress(&info);
  }
};

extern "C" void onJpegError(j_common_ptr info) {
  auto* reader = reinterpret_cast<RowReader*>(reinterpret_cast<char*>(info->err) - offsetof(RowReader, errors));
  (*info->err->format_message)(info, reader->why);
  std::longjmp(reader->failed, 1);
}
// Warnings (a damaged stretch, a picture cut short) still give the picture,
// as TurboJPEG's do.
extern "C" void onJpegMessage(j_common_ptr, int) {}

// The header: false (and `why`) when it is no JPEG libjpeg can read as RGB
// or gray.
bool readHeader(RowReader& r, const std::uint8_t* data, std::size_t size) {
  r.info.err = jpeg_std_error(&r.errors);
  r.errors.error_exit = &onJpegError;
  r.errors.emit_message = &onJpegMessage;
  if (setjmp(r.failed)) return false;
  jpeg_create_decompress(&r.info);
  r.made = true;
  jpeg_mem_src(&r.info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&r.info, TRUE);
  r.info.out_color_space = r.info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  return true;
}

// Every row into `rows` (its size set from the header), told to `arriving`
// as they come; false (and `why`) when decoding failed.
bool readRows(RowReader& r, std::uint8_t* rows, std::size_t stride, ArrivingRows& arriving) {
  if (setjmp(r.failed)) return false;
  jpeg_start_decompress(&r.info);
  constexpr JDIMENSION kBatch = 16;
  JSAMPROW pointers[kBatch];
  while (r.info.output_scanline < r.info.output_height) {
    const JDIMENSION first = r.info.output_scanline;
    const JDIMENSION n = std::min(kBatch, r.info.output_height - first);
    for (JDIMENSION i = 0; i < n; ++i) pointers[i] = rows + (std::size_t{first} + i) * stride;
    JDIMENSION done = 0;
    while (done < n) done += jpeg_read_scanlines(&r.info, pointers + done, n - done);
    arriving.arrived(r.info.output_scanline);
  }
  jpeg_finish_decompress(&r.info);
  return true;
}

// An upright JPEG as PNG, its rows encoded while the next ones are decoded.
Result<std::string> pngFromUprightJpeg(std::span<const std::uint8_t> jpeg, unsigned threads) {
  auto reader = std::make_unique<RowReader>();
  if (!readHeader(*reader, jpeg.data(), jpeg.size())) {
    return fail(ErrorKind::invalid, std::string("jpeg: ") + reader->why);
  }
  const auto width = reader->info.image_width, height = reader->info.image_height;
  if (width == 0 || height == 0 || std::uint64_t(width) * std::uint64_t(height) > kLargestPngPixels) {
    return fail(ErrorKind::invalid, "jpeg: too large to offer as PNG");
  }
  const bool gray = reader->info.out_color_space == JCS_GRAYSCALE;
  Pixels pixels{width, height, gray ? 1u : 3u, {}};
  pixels.bytes.resize(std::size_t{width} * height * pixels.channels);
  ArrivingRows arriving;
  std::string png;
  bool read = false;
  {
    std::jthread encoder([&] { png = encodePng(pixels, threads, &arriving); });
    read = readRows(*reader, pixels.bytes.data(), std::size_t{width} * pixels.channels, arriving);
    arriving.stopped();
  }
  if (!read) return fail(ErrorKind::invalid, std::string("jpeg: ") + reader->why);
  if (png.empty()) return fail("png: could not be encoded");
  return png;
}

}  // namespace

Result<Pixels> decodeJpeg(std::span<const std::uint8_t> jpeg, unsigned tasks) {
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
  return upright(std::move(pixels), exifOrientation(jpeg), tasks);
}

Result<std::string> pngFromJpeg(std::span<const std::uint8_t> jpeg, unsigned threads) {
  // Upright as stored (no EXIF turn): encoded as it is decoded. Turned: the
  // whole picture decoded and turned first, since its first rows are made
  // from its last. (Turning its blocks losslessly before decoding, as
  // libjpeg-turbo can, was measured no faster here than turning the pixels.)
  if (exifOrientation(jpeg) == 1) return pngFromUprightJpeg(jpeg, threads);
  auto pixels = decodeJpeg(jpeg, threads);
  if (!pixels) return fail(pixels.error());
  std::string png = encodePng(*pixels, threads);
  if (png.empty()) return fail("png: could not be encoded");
  return png;
}

}  // namespace wickerlane::platform
