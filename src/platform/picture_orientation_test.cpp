#include "platform/picture_orientation.h"

#include <gtest/gtest.h>

namespace wickerlane::platform {
namespace {

// A picture of 3 by 2 pixels of four channels, numbered 1 to 6 in their
// first channel, row by row.
Pixels numbered() {
  Pixels p{3, 2, 4, std::vector<std::uint8_t>(3 * 2 * 4)};
  for (std::uint8_t i = 0; i < 6; ++i) p.bytes[i * 4u] = static_cast<std::uint8_t>(i + 1);
  return p;
}

TEST(PictureOrientation, EachOrientationStandsUpright) {
  const struct {
    int orientation;
    std::uint32_t width;
    std::vector<std::uint8_t> rows;  // the first channels, row by row
  } cases[] = {
      {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}}, {4, 3, {4, 5, 6, 1, 2, 3}},
      {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}}, {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}},
      {9, 3, {1, 2, 3, 4, 5, 6}},  // not an orientation: as it is
  };
  for (const auto& c : cases) {
    const Pixels turned = upright(numbered(), c.orientation);
    EXPECT_EQ(turned.width, c.width) << c.orientation;
    EXPECT_EQ(turned.height, 6 / c.width) << c.orientation;
    std::vector<std::uint8_t> firsts;
    for (std::size_t i = 0; i < turned.bytes.size(); i += 4) firsts.push_back(turned.bytes[i]);
    EXPECT_EQ(firsts, c.rows) << c.orientation;
  }
}

// Many rows of tiles, the last ones cut short: each task's share comes out
// as one task turns it.
TEST(PictureOrientation, TurnsAlikeOnOneTaskOrMany) {
  Pixels picture{301, 197, 3, std::vector<std::uint8_t>(301 * 197 * 3)};
  for (std::size_t i = 0; i < picture.bytes.size(); ++i) picture.bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 301);
  for (int orientation = 2; orientation <= 8; ++orientation) {
    const Pixels alone = upright(picture, orientation, 1);
    for (unsigned tasks : {3u, 64u}) {
      const Pixels shared = upright(picture, orientation, tasks);
      EXPECT_EQ(shared.width, alone.width);
      EXPECT_TRUE(shared.bytes == alone.bytes) << orientation << " on " << tasks << " tasks";
    }
  }
}

TEST(PictureOrientation, ReadsTheTagOnlyFromAJpegsExifSegment) {
  const std::string exif6 = std::string("\xff\xd8\xff\xe1\x00\x22" "Exif\0\0" "MM\x00\x2a\x00\x00\x00\x08", 20) +
                            std::string("\x00\x01" "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00" "\x00\x00\x00\x00", 18);
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(exifOrientation(bytes(exif6 + "\xff\xda")), 6);
  EXPECT_EQ(exifOrientation(bytes(exif6.substr(0, 30))), 1);  // cut short
  EXPECT_EQ(exifOrientation(bytes("\x89PNG\r\n\x1a\n")), 1);
  EXPECT_EQ(exifOrientation({}), 1);
}

}  // namespace
}  // namespace wickerlane::platform
