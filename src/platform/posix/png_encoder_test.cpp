/*
 * Checks encodePng by reading its output back. For several sizes, channel counts and task counts,
 * libpng must return exactly the input pixels. zlib must also inflate the joined IDAT data as one
 * stream of the expected length, which checks the combined Adler-32. A picture with no pixels must
 * give an empty string.
 */
#include "platform/posix/png_encoder.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <random>

namespace wickerlane::platform {
namespace {

// The IDAT chunks' data joined: the zlib stream.
std::string zlibStreamOf(const std::string& png) {
  std::string stream;
  // Chunks start after the 8-byte signature. Each is a 4-byte big-endian length, a 4-byte type,
  // the data and a 4-byte CRC, so a chunk takes 12 bytes more than its length. The loop stops once
  // fewer than 12 bytes remain.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = (std::uint32_t(std::uint8_t(png[at])) << 24) |
                                 (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                                 (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
    // Only IDAT data is kept, in file order, so a stream split over several IDAT chunks comes out
    // whole.
    if (png.compare(at + 4, 4, "IDAT") == 0) stream.append(png, at + 8, length);
    at += 12 + length;
  }
  return stream;
}

TEST(PngEncoder, BandsMadeAtOnceMakeOneStandardPngOfTheSamePixels) {
  struct Case {
    std::uint32_t width, height, channels;
    unsigned threads;
  } const cases[] = {
      {1, 1, 3, 1}, {7, 5, 1, 4}, {33, 17, 3, 8}, {5, 3, 3, 16}, {257, 100, 1, 3}, {640, 480, 3, 2}, {101, 67, 3, 1},
  };
  std::mt19937 random(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.channels << " on " << c.threads);
    Pixels pixels{c.width, c.height, c.channels, {}};
    pixels.bytes.resize(std::size_t{c.width} * c.height * c.channels);
    // Half noise, half smooth: both kinds of deflate blocks.
    for (std::size_t i = 0; i < pixels.bytes.size(); ++i) {
      pixels.bytes[i] = static_cast<std::uint8_t>(i % 2 ? random() : i / 7);
    }
    const std::string png = encodePng(pixels, c.threads);
    ASSERT_FALSE(png.empty());

    // libpng reads it back as the same pixels.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    image.format = c.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    std::vector<std::uint8_t> read(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(read, pixels.bytes);

    // One zlib stream whose Adler-32 holds (zlib checks it), of one filter
    // byte and the row's bytes for each row.
    const std::string stream = zlibStreamOf(png);
    // One filter byte and the row's bytes for each row, plus one spare byte: for 7 x 5 gray that
    // is (7 + 1) * 5 + 1 = 41. If the stream held exactly 41 bytes, uncompress would still succeed
    // and fill the spare, and the size check below would then fail on 41 against 40.
    std::vector<std::uint8_t> inflated((std::size_t{c.width} * c.channels + 1) * c.height + 1);
    uLongf size = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(inflated.data(), &size, reinterpret_cast<const Bytef*>(stream.data()),
                         static_cast<uLong>(stream.size())),
              Z_OK);
    EXPECT_EQ(size, inflated.size() - 1);
  }
}

TEST(PngEncoder, APictureWithoutPixelsIsNoPng) {
  EXPECT_EQ(encodePng(Pixels{0, 0, 3, {}}, 4), "");
}

}  // namespace
}  // namespace wickerlane::platform
