/*
 * Checks `lanTag` against fixed expected tags for two keys and two consecutive days. It also
 * checks the instance name, the TXT strings and that `utcDay` ignores the hour.
 */
#include "pairing/lan_tag.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace wickerlane {
namespace {

using namespace std::chrono;

// The tags as Python's hmac computes them.
TEST(LanTag, IsTheDaysHmacUnderThePairingKey) {
  // `key` holds the bytes 0 to 31 and `other` the bytes 1 to 32. Two keys that differ in every
  // byte show the tag depends on the key, and the two dates show it depends on the day.
  std::array<std::uint8_t, 32> key{}, other{};
  std::iota(key.begin(), key.end(), 0);
  std::iota(other.begin(), other.end(), 1);
  struct Case {
    std::span<const std::uint8_t> key;
    sys_days day;
    const char* tag;
  } const cases[] = {
      {key, 2026y / December / 17, "1cc438520f83f628"},
      {key, 2026y / December / 18, "795ae8ae99b95fdb"},
      {other, 2026y / December / 17, "0d13fed7691821e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(lanTag(c.key, c.day), c.tag);
  // The name takes the tag's first four digits, "1cc4".
  EXPECT_EQ(lanInstanceName("1cc438520f83f628"), "Wickerlane 1cc4");
  EXPECT_EQ(lanTxt("1cc438520f83f628"), (std::vector<std::string>{"v=1", "tag=1cc438520f83f628"}));
  // The day is the UTC one, whatever the hour.
  EXPECT_EQ(utcDay(sys_days(2026y / December / 17) + hours(23) + minutes(59)), sys_days(2026y / December / 17));
  // Midnight exactly is the start of its own day, not the end of the previous one.
  EXPECT_EQ(utcDay(sys_days(2026y / December / 18)), sys_days(2026y / December / 18));
}

}  // namespace
}  // namespace wickerlane
