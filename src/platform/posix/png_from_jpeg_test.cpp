/*
 * Tests pngFromJpeg and decodeJpeg on JPEGs made here with TurboJPEG. Each EXIF orientation,
 * written in both TIFF byte orders, must turn a four-colour picture so its corners land where
 * expected. A non-square gray picture must swap its sides. Input that is not a JPEG, is empty,
 * claims too many pixels or is cut short must fail or return without a crash. The upright path,
 * which encodes while it decodes, must give exactly the pixels of a whole-picture decode, and must
 * let a waiting encoder go when decoding fails.
 */
#include "platform/posix/png_from_jpeg.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdlib>

#include "tests/concurrent_test.h"

namespace wickerlane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `pixels` (RGB, or gray with one channel) as TurboJPEG compresses them;
// empty when it cannot.
Bytes compress(const Bytes& pixels, int width, int height, int channels, int subsampling, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A one-channel picture is compressed with TJSAMP_GRAY whatever `subsampling` asks for.
  const int rc = tjCompress2(tj, pixels.data(), width, 0, height, channels == 1 ? TJPF_GRAY : TJPF_RGB, &out, &size,
                             channels == 1 ? TJSAMP_GRAY : subsampling, quality, 0);
  Bytes jpeg = rc == 0 ? Bytes(out, out + size) : Bytes();
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// A JPEG of `pixels` at full quality, with an EXIF segment saying
// `orientation` when it is not 0.
Bytes makeJpeg(const Bytes& pixels, int width, int height, int channels, int orientation, bool bigEndian = true) {
  // Full quality with no chroma subsampling keeps each block's colour within near's tolerance.
  Bytes jpeg = compress(pixels, width, height, channels, TJSAMP_444, 100);
  if (orientation == 0 || jpeg.empty()) return jpeg;
  // APP1: "Exif\0\0", a TIFF header, IFD0 with one entry: 0x0112 SHORT 1.
  auto u16 = [&](std::uint16_t v) {
    return bigEndian ? Bytes{std::uint8_t(v >> 8), std::uint8_t(v)} : Bytes{std::uint8_t(v), std::uint8_t(v >> 8)};
  };
  // The TIFF header: the byte-order mark, the number 42 in that order, and offset 8 to the first
  // IFD, right after the header.
  Bytes tiff = bigEndian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
  // IFD0 in order: entry count 1, tag 0x0112, type 3 (SHORT) and count 1. Then comes the value in
  // the first two bytes of its four-byte field, two padding bytes, and a zero four-byte offset to
  // the next IFD.
  for (const auto& part : {u16(1), u16(0x0112), u16(3), bigEndian ? Bytes{0, 0, 0, 1} : Bytes{1, 0, 0, 0},
                           u16(std::uint16_t(orientation)), Bytes{0, 0, 0, 0, 0, 0}}) {
    tiff.insert(tiff.end(), part.begin(), part.end());
  }
  Bytes segment{'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  // The APP1 length counts its own two bytes but not the FF E1 marker. Here it is 6 for
  // "Exif\0\0", plus 26 for the TIFF part, plus 2, which gives 34.
  const std::size_t length = segment.size() + 2;
  Bytes app1{0xFF, 0xE1, std::uint8_t(length >> 8), std::uint8_t(length)};
  app1.insert(app1.end(), segment.begin(), segment.end());
  // Inserted right after the two SOI bytes, so the EXIF segment is the file's first.
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

struct Decoded {
  png_uint_32 width = 0, height = 0;
  Bytes rgb;
};

Decoded readPng(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  // An unreadable PNG gives width and height 0, which the callers' size assertions catch.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  // Asking for RGB makes libpng expand a gray PNG to three equal channels, so near also works on
  // gray pictures.
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

// Four blocks of 8 x 8: red, green (top), blue, white (bottom).
Bytes quadrants() {
  Bytes pixels;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool right = x >= 8, bottom = y >= 8;
      const Bytes rgb = !bottom ? (right ? Bytes{0, 255, 0} : Bytes{255, 0, 0}) : (right ? Bytes{255, 255, 255} : Bytes{0, 0, 255});
      pixels.insert(pixels.end(), rgb.begin(), rgb.end());
    }
  }
  return pixels;
}

bool near(const Decoded& d, png_uint_32 x, png_uint_32 y, Bytes rgb) {
  // (x, y) must lie inside the picture. At three bytes per pixel, (13, 2) in a 16-wide picture
  // starts at byte (2 * 16 + 13) * 3 = 135.
  const std::uint8_t* p = &d.rgb[(y * d.width + x) * 3];
  for (int k = 0; k < 3; ++k) {
    // A tolerance of 24 per channel absorbs JPEG's rounding yet still tells any two of the four
    // block colours apart.
    if (std::abs(int(p[k]) - int(rgb[static_cast<std::size_t>(k)])) > 24) return false;
  }
  return true;
}

TEST(PngFromJpeg, GivesTheSamePictureTurnedAsItsExifSays) {
  const Bytes red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
  // The block at each corner of the upright picture: top left, top right,
  // bottom left, bottom right.
  const struct {
    int orientation;
    Bytes corners[4];
  } cases[] = {
      {0, {red, green, blue, white}}, {1, {red, green, blue, white}}, {2, {green, red, white, blue}},
      {3, {white, blue, green, red}}, {4, {blue, white, red, green}}, {5, {red, blue, green, white}},
      {6, {blue, red, white, green}}, {7, {white, green, blue, red}}, {8, {green, white, red, blue}},
  };
  for (const bool bigEndian : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << (bigEndian ? " MM" : " II"));
      const Bytes jpeg = makeJpeg(quadrants(), 16, 16, 3, c.orientation, bigEndian);
      ASSERT_FALSE(jpeg.empty());
      // A JPEG without an EXIF segment reads as orientation 1.
      EXPECT_EQ(exifOrientation(jpeg), c.orientation == 0 ? 1 : c.orientation);
      const auto png = pngFromJpeg(jpeg);
      ASSERT_TRUE(png) << png.error().message;
      const Decoded d = readPng(*png);
      ASSERT_EQ(d.width, 16u);
      ASSERT_EQ(d.height, 16u);
      // The points 2 and 13 lie well inside each 8 x 8 block, away from the edges where
      // compression mixes neighbouring colours.
      EXPECT_TRUE(near(d, 2, 2, c.corners[0]));
      EXPECT_TRUE(near(d, 13, 2, c.corners[1]));
      EXPECT_TRUE(near(d, 2, 13, c.corners[2]));
      EXPECT_TRUE(near(d, 13, 13, c.corners[3]));
    }
  }
}

TEST(PngFromJpeg, KeepsTheShapeOfANonSquarePictureAndItsGray) {
  Bytes gray(40 * 30, 0);
  for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = (i % 40) < 20 ? 30 : 220;
  // Orientation 6 turns the 40 x 30 picture a quarter turn, so it comes out 30 wide and 40 high.
  const auto turned = pngFromJpeg(makeJpeg(gray, 40, 30, 1, 6));
  ASSERT_TRUE(turned);
  const Decoded d = readPng(*turned);
  EXPECT_EQ(d.width, 30u);
  EXPECT_EQ(d.height, 40u);
  EXPECT_TRUE(near(d, 15, 5, {30, 30, 30}));  // the left half is now on top
  EXPECT_TRUE(near(d, 15, 35, {220, 220, 220}));
}

TEST(PngFromJpeg, RefusesWhatIsNotAJpegOrTooLarge) {
  const Bytes notJpeg{0x89, 'P', 'N', 'G', 1, 2, 3};
  const auto r = pngFromJpeg(notJpeg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::invalid);
  // An empty span fails as well.
  EXPECT_FALSE(pngFromJpeg({}));
  // A header that claims 60000 x 60000 pixels is refused before any is made.
  Bytes big = makeJpeg(quadrants(), 16, 16, 3, 0);
  for (std::size_t i = 0; i + 8 < big.size(); ++i) {
    if (big[i] == 0xFF && big[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      big[i + 5] = 0xEA, big[i + 6] = 0x60, big[i + 7] = 0xEA, big[i + 8] = 0x60;
      break;
    }
  }
  // The message is checked, not just the failure, so that a decoding error cannot pass for the
  // size refusal.
  const auto tooLarge = pngFromJpeg(big);
  ASSERT_FALSE(tooLarge);
  EXPECT_NE(tooLarge.error().message.find("too large"), std::string::npos) << tooLarge.error().message;
  // A cut picture still gives what it holds or fails; it never crashes.
  const Bytes jpeg = makeJpeg(quadrants(), 16, 16, 3, 0);
  // Cut lengths run 0, 7, 14 and on, so they include the empty input and stop short of the whole
  // file. The results are ignored; only returning matters.
  for (std::size_t cut = 0; cut < jpeg.size(); cut += 7) (void)pngFromJpeg({jpeg.data(), cut});
}

// A JPEG of noise over a gradient, `subsampling` as TurboJPEG names it.
Bytes photoLike(int width, int height, int channels, int subsampling) {
  Bytes pixels(std::size_t(width) * height * channels);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // A linear congruential step. Its top five bits (0 to 31) add noise to a ramp that repeats
    // every 251 pixels, and the cast keeps the sum's low 8 bits.
    state = state * 1103515245 + 12345;
    pixels[i] = static_cast<std::uint8_t>((i / channels) % 251 + (state >> 27));
  }
  return compress(pixels, width, height, channels, subsampling, 90);
}

CONCURRENT_TEST(PngFromJpeg, AnUprightPhotoEncodedAsItIsDecodedHoldsExactlyItsDecodedPixels) {
  const struct {
    int width, height, channels, subsampling;
    unsigned threads;
  } cases[] = {
      {333, 517, 3, TJSAMP_420, 8}, {333, 517, 3, TJSAMP_420, 1}, {37, 23, 1, TJSAMP_GRAY, 3},
      {640, 48, 3, TJSAMP_444, 16}, {1, 1, 3, TJSAMP_422, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.channels << " on " << c.threads);
    const Bytes jpeg = photoLike(c.width, c.height, c.channels, c.subsampling);
    ASSERT_FALSE(jpeg.empty());
    // The exact comparison below needs the row-by-row libjpeg decode to give the same bytes as
    // this whole-picture TurboJPEG decode.
    const auto whole = decodeJpeg(jpeg);  // TurboJPEG, the whole picture at once
    ASSERT_TRUE(whole);
    const auto png = pngFromJpeg(jpeg, c.threads);
    ASSERT_TRUE(png) << png.error().message;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
    image.format = c.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    Bytes read(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr));
    EXPECT_EQ(image.width, std::uint32_t(c.width));
    EXPECT_EQ(image.height, std::uint32_t(c.height));
    // Compared with == so that a mismatch reports one line instead of printing both buffers.
    EXPECT_TRUE(read == whole->bytes);
  }
}

CONCURRENT_TEST(PngFromJpeg, AJpegThatCannotBeReadAsRgbGivesNoPngAndHoldsNothingUp) {
  // CMYK: libjpeg refuses it as RGB when decoding starts, after the header,
  // while the encoder already waits for the first rows.
  Bytes cmyk(64 * 48 * 4, 0x80);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // TJPF_CMYK makes TurboJPEG write a four-component JPEG.
  ASSERT_EQ(tjCompress2(tj, cmyk.data(), 64, 0, 48, TJPF_CMYK, &out, &size, TJSAMP_444, 90, 0), 0);
  const Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  // The encoder's bands already wait on ArrivingRows when decoding fails, so this call returning
  // at all shows that they were let go.
  const auto png = pngFromJpeg(jpeg, 4);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().kind, ErrorKind::invalid);
  // The "jpeg: " prefix shows the failure came from decoding rather than from the encoder.
  EXPECT_TRUE(png.error().message.starts_with("jpeg: ")) << png.error().message;
}

}  // namespace
}  // namespace wickerlane::platform
