/*
 * Checks the JSON reading rules through the program's readers: the wire envelope reader,
 * readRecord on a one-field record, the pairing config parser and the envelope reader's early
 * base64 check. Each case compares whether a text is accepted and, if it is, which field values it
 * gives. The conformance case takes its verdicts from a fixture table with one tab-separated row
 * per suite file. The base64 case also feeds each text a byte at a time, to see when the verdict
 * appears.
 */
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/test_support.h"
#include "delivery/wire_envelope.h"
#include "pairing/pairing_record.h"

namespace wickerlane::json {
namespace {

using wickerlane::test::fixturePath;
using wickerlane::test::readFile;

// The public JSONTestSuite parsing cases with this program's verdict for
// each: read as a whole envelope, and as the value of a member that names no
// field.
TEST(JsonReader, HoldsEveryConformanceVerdict) {
  std::ifstream table(fixturePath("json_conformance/verdicts.tsv"));
  ASSERT_TRUE(table) << "conformance table missing";
  std::string line;
  std::getline(table, line);  // header
  int cases = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string file, asDocument, asMember;
    std::getline(fields, file, '\t');
    std::getline(fields, asDocument, '\t');
    std::getline(fields, asMember, '\t');
    const std::string bytes = readFile(fixturePath("json_conformance/test_parsing/" + file));

    EXPECT_EQ(readWireEnvelope(bytes).has_value(), asDocument == "accept") << file << " as document";
    // Wrapping the bytes as the value of "x" puts them inside a member that is only checked for
    // syntax. The two verdicts can differ: a bare number fails as a document, since a record must
    // be an object or null, yet it passes as a skipped member value.
    EXPECT_EQ(readWireEnvelope("{\"x\":" + bytes + "}").has_value(), asMember == "accept")
        << file << " as member value";
    ++cases;
  }
  // The count catches a table that has lost or gained rows, which would otherwise pass with fewer
  // checks made.
  EXPECT_EQ(cases, 318);
}

// id and createdAtMs are the fields expected after an accepted read. Their defaults match the
// cases that give a field no value, and they are not looked at when ok is false.
struct ReadCase {
  std::string_view text;
  bool ok;
  std::string_view id = "";
  std::int64_t createdAtMs = 0;
};

TEST(JsonReader, MatchesFieldsAndKindsByTheReadingRules) {
  const ReadCase cases[] = {
      {R"({"id":"a"})", true, "a"},
      {R"({"ID":"a"})", true, "a"},                      // letter case ignored
      {"{\"\xe2\x84\xaaind\":\"x\",\"id\":\"a\"}", true, "a"},
      {R"({"id":"a","Id":"b"})", true, "b"},             // the last one wins
      {R"({"Id":"b","id":"a"})", true, "a"},
      {R"({"id":null})", true, ""},
      {R"({"id":"x","id":null})", true, "x"},            // a null after a value leaves the value
      {R"({"createdAtMs":5,"CreatedAtMs":null})", true, "", 5},
      {R"({"id":null,"id":"y"})", true, "y"},
      {"null", true, ""},
      {" \t\r\n{} \n", true, ""},
      {R"({"createdAtMs":9223372036854775807})", true, "", INT64_MAX},
      {R"({"createdAtMs":-9223372036854775808})", true, "", INT64_MIN},
      {R"({"createdAtMs":-0})", true, "", 0},
      {R"({"createdAtMs":9223372036854775808})", false},
      {R"({"createdAtMs":-9223372036854775809})", false},
      {R"({"createdAtMs":1.0})", false},
      {R"({"createdAtMs":1e0})", false},
      {R"({"createdAtMs":"1"})", false},
      {R"({"id":1})", false},
      {R"({"id":true})", false},
      {R"({"id":["a"]})", false},
      {R"({"id":{}})", false},
      {R"({"other":[1e999999999999,{"deep":[null]}],"id":"a"})", true, "a"},
      {"[]", false},
      {"\"text\"", false},
      {"1", false},
      {"", false},
      {"\xef\xbb\xbf{}", false},                          // byte-order mark
      {"{} {}", false},
      {"{}x", false},
      {"{\"id\":\"a\tb\"}", false},                      // raw control character
  };
  for (const auto& c : cases) {
    auto envelope = readWireEnvelope(c.text);
    // ASSERT stops the test at the first wrong verdict, so a wrongly accepted text never reaches
    // the field checks below.
    ASSERT_EQ(envelope.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(envelope->ID, c.id) << c.text;
    EXPECT_EQ(envelope->CreatedAtMs, c.createdAtMs) << c.text;
  }
}

TEST(JsonReader, FoldsKelvinSignAndLongSButNoOtherLookalikes) {
  EXPECT_TRUE(keyFoldEquals("\xe2\x84\xaaind", "kind"));    // U+212A KELVIN SIGN
  EXPECT_TRUE(keyFoldEquals("\xc5\xbf" "enderId", "senderId"));  // U+017F LONG S
  EXPECT_TRUE(keyFoldEquals("SENDERID", "senderId"));
  EXPECT_FALSE(keyFoldEquals("\xc4\xb0" "d", "id"));        // U+0130 is not "i"
  // A key that is a prefix of the field key runs out of bytes, and a longer one leaves bytes after
  // the last field letter; both fail.
  EXPECT_FALSE(keyFoldEquals("i", "id"));
  EXPECT_FALSE(keyFoldEquals("idd", "id"));
  // A byte that starts no valid UTF-8 sequence is decoded as invalid, so it matches no field
  // letter.
  EXPECT_FALSE(keyFoldEquals("i\xff", "id"));
}

TEST(JsonReader, ReplacesInvalidTextWithReplacementCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\"id\":\"a\xff" "b\"}", "a\xef\xbf\xbd" "b"},
      {"{\"id\":\"\xed\xa0\x80\"}", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"id":"\ud800"})", "\xef\xbf\xbd"},
      {R"({"id":"\udc00x\ud800\u0041"})", "\xef\xbf\xbdx\xef\xbf\xbd" "A"},
      {R"({"id":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {R"({"id":"\\ud800"})", "\\ud800"},               // an escaped backslash
      {R"({"id":"\u00e9\n"})", "\xc3\xa9\n"},
  };
  for (const auto& [text, id] : cases) {
    auto envelope = readWireEnvelope(text);
    ASSERT_TRUE(envelope.has_value()) << text;
    EXPECT_EQ(envelope->ID, id) << text;
  }
}

struct OneField {
  std::string a;
};
// A one-string record lets readRecord be tested directly with each Extent, apart from the
// envelope's own fields.
constexpr std::array<Field<OneField>, 1> kOneField{{{"a", &OneField::a}}};

TEST(JsonReader, FirstValueModeIgnoresWhatFollows) {
  EXPECT_EQ(readRecord(R"({"a":"x"} trailing {garbage)", kOneField, Extent::FirstValue).value().a, "x");
  // The top-level null completes the record with its field empty, and the '{' after it is never
  // read.
  EXPECT_EQ(readRecord(R"(null{)", kOneField, Extent::FirstValue).value().a, "");
  EXPECT_FALSE(readRecord(R"({"a":"x"} trailing)", kOneField, Extent::WholeText).has_value());
  // A value cut off before its end fails even in FirstValue mode, and so does an empty text.
  EXPECT_FALSE(readRecord(R"({"a":)", kOneField, Extent::FirstValue).has_value());
  EXPECT_FALSE(readRecord("", kOneField, Extent::FirstValue).has_value());
}

TEST(JsonReader, SurvivesDeepNestingAndLargeGarbage) {
  // 9,000 arrays inside the envelope's object make 9,001 open containers, within kMaxNestingDepth
  // of 10,000; 200,000 exceed it, so that text must fail.
  const std::string deep = "{\"x\":" + std::string(9'000, '[') + std::string(9'000, ']') + "}";
  EXPECT_TRUE(readWireEnvelope(deep).has_value());
  const std::string tooDeep = "{\"x\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  EXPECT_FALSE(readWireEnvelope(tooDeep).has_value());

  // 4 << 20 is 4,194,304 bytes. A fixed seed gives the same bytes on every run, so a failure can
  // be replayed.
  std::string garbage(4 << 20, '\0');
  std::uint32_t state = 12345;
  for (auto& c : garbage) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  EXPECT_FALSE(parsePairingConfig(garbage).has_value());
  // The same bytes placed after an opened string value are read as string content until a byte
  // ends the string or breaks the syntax; the text must still fail.
  EXPECT_FALSE(parsePairingConfig("{\"pairId\":\"" + garbage).has_value());
}

}  // namespace
}  // namespace wickerlane::json

namespace wickerlane {
namespace {

// sealedTextBroken reports, while the text is still being written, that the ciphertextB64 string
// cannot be standard base64. Other members, such as nonceB64, are not checked.
TEST(EnvelopeReader, TellsASealedTextThatCannotBeBase64AsSoonAsItShows) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"ciphertextB64":"QUJD"})", false},
      {R"({"ciphertextB64":"QUI=","id":"x"})", false},
      {R"({"ciphertextB64":"QQ=="})", false},
      {"{\"ciphertextB64\":\"QU\\r\\nJD\"}", false},           // line breaks are skipped
      {R"({"ciphertextB64":"\u0051UJD"})", false},              // an escape that is a letter
      {R"({"ciphertextB64":"QU!D"})", true},
      {R"({"ciphertextB64":"QU JD"})", true},
      {R"({"ciphertextB64":"QQ==QUJD"})", true},               // data after the padding
      {R"({"ciphertextB64":"-_AA"})", true},                    // base64url is not base64
      {R"({"nonceB64":"!!!!","ciphertextB64":"QUJD"})", false},  // only the sealed text
  };
  for (const auto& [text, broken] : cases) {
    EnvelopeReader whole;
    whole.write(text);
    EXPECT_EQ(whole.sealedTextBroken(), broken) << text;
    // The same, a byte at a time: told as soon as the byte has come.
    EnvelopeReader bytewise;
    bool early = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytewise.write(text.substr(i, 1));
      // Every case ends with the closing quote and brace. Requiring two bytes still to come (index
      // below size − 2) means a broken text must be reported before its string's closing quote is
      // written.
      if (bytewise.sealedTextBroken() && i + 2 < text.size()) early = true;
    }
    EXPECT_EQ(bytewise.sealedTextBroken(), broken) << text;
    if (broken) {
      EXPECT_TRUE(early) << text;
    }
  }
}

}  // namespace
}  // namespace wickerlane
