/*
 * Checks that trimSpace cuts ASCII and multibyte Unicode spaces from both edges, while inner
 * spaces, bytes that are not UTF-8 and a two-byte letter stay.
 */
#include "common/unicode_space.h"

#include <gtest/gtest.h>

namespace wickerlane {
namespace {

TEST(UnicodeSpace, TrimsAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimSpace(" \t\r\v\fput\n "), "put");
  EXPECT_EQ(trimSpace("\xe3\x80\x80put\xe2\x80\x83"), "put");  // U+3000, U+2003
  EXPECT_EQ(trimSpace("p u t"), "p u t");
  // A 0xFF byte is not space, so trimming stops at it and the spaces behind it stay.
  EXPECT_EQ(trimSpace("\xff put \xff"), "\xff put \xff");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace wickerlane
