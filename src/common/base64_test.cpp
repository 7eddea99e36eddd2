/*
 * Tests the base64 decoder against a table of inputs under the program's rules. It then checks
 * that encoding and decoding gives back prefixes of all 256 byte values. Last, it compares
 * accept-or-reject and output with a reference decoder on randomly edited encodings.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include "tests/reference_base64.h"

namespace wickerlane {
namespace {

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct DecodeCase {
  std::string_view input;
  bool ok;
  std::string_view bytes;  // everything on success, the kept prefix on failure
};

TEST(Base64, DecodesUnderTheProgramsRules) {
  // Example: "QUJDQQ" fails but keeps "ABC", because "QUJD" decodes as a complete group before the
  // two-character tail turns out to lack its padding.
  const DecodeCase cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QUJDRA==", true, "ABCD"},
      {"QU\r\nJD\nRA=\r\n=\n", true, "ABCD"},  // line breaks anywhere
      {"\n\n", true, ""},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"QQ", false, ""},              // padding required
      {"QUJDQQ", false, "ABC"},       // complete groups ahead of the fault stay
      {"QQ=", false, ""},
      {"Q===", false, ""},
      {"====", false, ""},
      {"QQ=A", false, ""},
      {"QQ==QQ==", false, "A"},       // nothing but line breaks after padding
      {"QQ== ", false, "A"},
      {"QUJD QUJD", false, "ABC"},    // a blank is outside the alphabet
      {"QUJD-_==", false, "ABC"},     // the URL alphabet is not standard base64
      {"QUJD\tQUJD", false, "ABC"},
  };
  // A fresh `out` for each case means the prefix checked on failure is only what this call wrote.
  for (const auto& c : cases) {
    Bytes out;
    const auto result = decodeBase64(c.input, out);
    EXPECT_EQ(result.has_value(), c.ok) << c.input;
    EXPECT_EQ(asText(out), c.bytes) << c.input;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Steps of 7 give lengths 0, 7, ..., 252, and since 7 mod 3 is 1 they cycle through every
  // remainder mod 3, so both padded tails and the unpadded end are exercised.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    const Bytes part(all.begin(), all.begin() + static_cast<long>(n));
    const std::string text = encodeBase64(part);
    EXPECT_EQ(text.size() % 4, 0u);
    auto decoded = decodeBase64(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, part);
  }
}

}  // namespace
}  // namespace wickerlane

namespace wickerlane {
namespace {

TEST(Base64, AgreesWithAReferenceDecoderOnRandomTexts) {
  // A fixed starting state draws the same texts on every run, so a failing text reproduces.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 3000; ++round) {
    Bytes data(next() % 300);
    for (auto& b : data) b = static_cast<std::uint8_t>(next());
    std::string text = encodeBase64(data);
    // Up to three insertions of line breaks, stray padding, blanks, alphabet letters or a
    // non-ASCII byte, at any place including the end.
    const int edits = static_cast<int>(next() % 4);
    // Empty data encodes to an empty text, which is left unedited.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = next() % (text.size() + 1);
      static constexpr std::string_view kInserts[] = {"\n", "\r\n", "=", "*", " ", "A", "\x80"};
      text.insert(at, kInserts[next() % std::size(kInserts)]);
    }
    std::string expected;
    const bool ok = test::referenceDecodeBase64(text, expected);
    Bytes out;
    const bool got = decodeBase64(text, out).has_value();
    ASSERT_EQ(got, ok) << text;
    // On failure only the verdict is compared, not any partial output.
    if (ok) {
      ASSERT_EQ(std::string(out.begin(), out.end()), expected) << text;
    }
  }
}

}  // namespace
}  // namespace wickerlane
