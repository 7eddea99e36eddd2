/*
 * Checks appendString against a table of inputs and their exact escaped text, and checks
 * writeObject in both layouts on one integer member and one text member.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

namespace wickerlane::json {
namespace {

TEST(JsonWriter, EscapesStringsSafelyForHtmlAndScripts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&", R"("\u003ca href='x'\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},            // invalid bytes, one each
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong
  };
  for (const auto& [input, expected] : cases) {
    std::string out;
    appendString(out, input);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonWriter, WritesIndentedAndCompactObjects) {
  const std::vector<Member> members{{"n", std::int64_t{-7}}, {"s", std::string_view("x")}};
  EXPECT_EQ(writeObject(members, Layout::Indented), "{\n  \"n\": -7,\n  \"s\": \"x\"\n}");
  EXPECT_EQ(writeObject(members, Layout::Compact), R"({"n":-7,"s":"x"})");
}

}  // namespace
}  // namespace wickerlane::json
