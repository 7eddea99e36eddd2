/*
 * Tests which pairing files are accepted and left unchanged and which are replaced by a new
 * record. It also checks the fallback host name, the path with an empty app-data folder, and the
 * forms of UUIDs, keys and digest prefixes. Further tests cover the compact JSON key order and
 * escaping, and a disk that refuses every write.
 */
#include "pairing/pairing_record.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/base64.h"
#include "tests/pairing_fixture.h"
#include "tests/test_support.h"

namespace wickerlane {
namespace {

using test::PairingRecord;
using test::readFile;
using test::TempDir;
using test::writeFile;

// An indented record with "<&>" in its name. Accepted files are left byte for byte, so nothing
// gets escaped on load.
constexpr std::string_view kStored =
    "{\n  \"protocolVersion\": 1,\n  \"pairId\": \"p-1\",\n  \"macId\": \"m-1\",\n"
    "  \"macName\": \"Stored <&> name\",\n  \"pairingKeyB64\": \"a2V5\",\n"
    "  \"rtdbUrl\": \"https://stored\",\n  \"firebaseApiKey\": \"stored-key\"\n}";

TEST_F(PairingRecord, AcceptedFilesAreReturnedAndLeftByteForByte) {
  struct Case {
    std::string_view content;
    PairingConfig expected;
  };
  // The expected results: keys match regardless of letter case, a later duplicate wins ("b" over
  // "a"), unknown members are ignored, a null string member reads as empty, and a negative version
  // is accepted.
  const Case cases[] = {
      {kStored, {1, "p-1", "m-1", "Stored <&> name", "a2V5", "https://stored", "stored-key"}},
      {R"({"pairId":"p"})", {0, "p", "", "", "", "", ""}},
      {R"({"PAIRID":"p","extra":[1,2,{"x":null}],"macName":null})", {0, "p", "", "", "", "", ""}},
      {R"({"pairId":"a","pairid":"b","protocolVersion":-5})", {-5, "b", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    writeFile(file(), c.content);
    EXPECT_EQ(loadOrCreateConfig(setup()), c.expected) << c.content;
    EXPECT_EQ(readFile(file()), c.content);
  }
}

TEST_F(PairingRecord, UnacceptableFilesAreReplacedByANewRecord) {
  // Each is refused by the reading rules or has an empty pairId. Refusals include a leading
  // byte-order mark, a quoted, fractional or exponent version, 2^63 (one past the int64 range),
  // trailing content, a non-object and an unterminated object.
  const std::string_view cases[] = {
      "", "\xef\xbb\xbf{\"pairId\":\"p\"}", "null", "{}", R"({"pairId":""})", R"({"pairId":null})",
      R"({"pairId":"p","protocolVersion":"1"})", R"({"pairId":"p","protocolVersion":1.5})",
      R"({"pairId":"p","protocolVersion":1e0})", R"({"pairId":"p","protocolVersion":9223372036854775808})",
      R"({"pairId":"p","macName":7})", R"({"pairId":"p"} {})", R"([{"pairId":"p"}])", R"("p")",
      R"({"pairId":"p")",
  };
  for (const auto content : cases) {
    writeFile(file(), content);
    const PairingConfig made = loadOrCreateConfig(setup());
    // The new record's pairId is a 36-character UUID, and it has been written to the file.
    EXPECT_EQ(made.PairID.size(), 36u) << content;
    EXPECT_EQ(readFile(file()), pairingFileText(made)) << content;
  }
}

TEST_F(PairingRecord, FallsBackToTheDefaultNameAndTheWorkingFolder) {
  // With no host name, the record uses `kFallbackMacName`.
  EXPECT_EQ(loadOrCreateConfig(setup(std::nullopt)).MacName, "Windows PC");
  // An empty app-data folder gives a path relative to the working folder.
  EXPECT_EQ(pairingFilePath(""), std::filesystem::path("Wickerlane/pairing.json"));
}

TEST(PairingIdentifiers, UuidsKeysAndDigestsHaveTheirForms) {
  const auto random = platform::systemRandomSource();
  // The third group must start with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(std::regex_match(randomUUID(random), uuid));
    const std::string key = generateKeyB64(random);
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    // The key decodes back to exactly 32 bytes.
    EXPECT_EQ(decodeBase64(key)->size(), 32u);
  }
  // Fixed bits over all-ones and all-zeros input.
  EXPECT_EQ(randomUUID([](std::span<std::uint8_t> o) { std::fill(o.begin(), o.end(), 0xFF); }),
            "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(randomUUID([](std::span<std::uint8_t> o) { std::fill(o.begin(), o.end(), 0); }),
            "00000000-0000-4000-8000-000000000000");
  // The first six bytes of the standard SHA-256 digests of "abc" and of the empty string.
  EXPECT_EQ(sha256Prefix12("abc"), "ba7816bf8f01");
  EXPECT_EQ(sha256Prefix12(""), "e3b0c44298fc");
}

TEST(PairingJson, CompactFormHoldsTheSevenKeysInOrder) {
  const PairingConfig c{1, "p", "m", "a<b", "k", "", "f"};
  EXPECT_EQ(pairingCompactJson(c),
            R"({"protocolVersion":1,"pairId":"p","macId":"m","macName":"a\u003cb","pairingKeyB64":"k","rtdbUrl":"","firebaseApiKey":"f"})");
  // The indented file text reads back to the same record.
  EXPECT_EQ(parsePairingConfig(pairingFileText(c)).value(), c);
}

// The system's file system, but for a disk that takes no write.
class FullDisk : public platform::FileSystemWrapper {
 public:
  // Refuses every replace with a no-space error and counts the attempts.
  Result<void> replaceFile(const std::filesystem::path&, std::string_view, const platform::ReplaceOptions&) override {
    ++writes;
    return Failure{{"write: No space left on device", ErrorKind::noSpace}};
  }
  int writes = 0;
};

TEST_F(PairingRecord, ARecordThatCannotBeSavedServesThisRunAndSaysWhy) {
  FullDisk disk;
  PairingSetup onFullDisk = setup();
  onFullDisk.files = &disk;
  const LoadedPairing first = loadOrCreatePairing(onFullDisk);
  EXPECT_TRUE(first.made);
  ASSERT_TRUE(first.notKept);
  EXPECT_EQ(first.notKept->message, "write: No space left on device");
  EXPECT_EQ(disk.writes, 1);
  // The replace failed, so no record file exists.
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Kept, it is no longer news.
  const LoadedPairing second = loadOrCreatePairing(setup());
  EXPECT_TRUE(second.made);
  EXPECT_FALSE(second.notKept);
  const LoadedPairing third = loadOrCreatePairing(setup());
  EXPECT_FALSE(third.made);
  EXPECT_FALSE(third.notKept);
  // The third start loads the second's record and reports nothing.
  EXPECT_EQ(third.config, second.config);
}

}  // namespace
}  // namespace wickerlane
