/*
 * Checks isFresh at its bound, for a clock that runs ahead, and where the difference overflows
 * int64.
 */
#include "relay/freshness.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace wickerlane {
namespace {

TEST(Freshness, IncludesItsBoundAndNeverOverflows) {
  constexpr std::int64_t now = 1'700'000'000'000;
  EXPECT_TRUE(isFresh(now, now - 600'000));
  EXPECT_FALSE(isFresh(now, now - 600'001));
  EXPECT_TRUE(isFresh(now, now + 3'600'000));  // the phone's clock runs ahead
  EXPECT_FALSE(isFresh(now, 0));
  EXPECT_TRUE(isFresh(now, INT64_MAX));
  EXPECT_FALSE(isFresh(now, INT64_MIN));
  // MIN minus MAX overflows with a non-negative createdAt, so the age saturates low and counts as
  // fresh; the next case saturates high instead.
  EXPECT_TRUE(isFresh(INT64_MIN, INT64_MAX));
  EXPECT_FALSE(isFresh(INT64_MAX, INT64_MIN));
  EXPECT_TRUE(isFresh(INT64_MIN, 0));
}

}  // namespace
}  // namespace wickerlane
