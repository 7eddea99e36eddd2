// The program as a user starts it: the record, the folders and the banner.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "app/arguments.h"
#include "app/banner.h"
#include "tests/raw_http.h"
#include "tests/child_process.h"
#include "pairing/pairing_record.h"
#include "tests/test_support.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::zombieChildren;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The expected five-line banner: a rule of 42 '=' characters, the name line, the pair hash as
// sha256Prefix12 of the pair id, the page line, and the rule again. An empty name gives "
// Wickerlane for Linux ()".
std::string expectedBanner(const std::string& name, const std::string& pairId) {
  const std::string rule(42, '=');
  return rule + "\n Wickerlane for Linux (" + name + ")\n Pair Hash: " + sha256Prefix12(pairId) +
         "\n Pairing QR Page: http://127.0.0.1:47892\n" + rule + "\n";
}

class Startup : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    // No helper can be found on this PATH, so the program must start and print its banner without
    // opening a browser.
    return {{"HOME", home.path().string()}, {"PATH", "/nonexistent"}};
  }
  std::filesystem::path recordFile() const { return home / ".config/Wickerlane/pairing.json"; }
  TempDir home;
};

// The first run writes a record, and its banner must match that record. The second run must reuse
// the record: it prints the identical banner and leaves the file byte for byte as it was.
TEST_F(Startup, PrintsTheBannerAndReusesTheRecordItWrote) {
  std::string firstBanner;
  {
    ChildProcess program(WICKERLANE_BINARY, env());
    firstBanner = program.readLines(5);
    EXPECT_TRUE(program.running()) << "the program must stay up after the banner";
  }
  const std::string stored = readFile(recordFile());
  auto record = parsePairingConfig(stored);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(firstBanner, expectedBanner(record->MacName, record->PairID));
  // The pictures folder is made at startup, before any picture arrives.
  EXPECT_TRUE(std::filesystem::is_directory(home / "Downloads/Wickerlane"));

  ChildProcess again(WICKERLANE_BINARY, env());
  EXPECT_EQ(again.readLines(5), firstBanner);
  again.stop();
  EXPECT_EQ(readFile(recordFile()), stored);
}

// A record with an empty name and a key that is not base64. The banner shows "()" and the hash of
// "fixed", the program keeps running, and the stored text is never rewritten.
TEST_F(Startup, ShowsTheStoredNameEvenWhenEmptyAndSurvivesABadKey) {
  const std::string stored = R"({"pairId":"fixed","macName":"","pairingKeyB64":"!!notbase64"})";
  writeFile(recordFile(), stored);
  ChildProcess program(WICKERLANE_BINARY, env());
  EXPECT_EQ(program.readLines(5), expectedBanner("", "fixed"));
  EXPECT_TRUE(program.running());
  program.stop();
  EXPECT_EQ(readFile(recordFile()), stored);
}

TEST_F(Startup, ARecordThatCannotBeSavedIsSaidSoAndServesThisRun) {
  // A plain file where the settings folder belongs makes writing the record fail.
  writeFile(home / ".config/Wickerlane", "a file where the folder belongs");
  ChildProcess program(WICKERLANE_BINARY, env());
  const std::string out = program.readLines(7);
  EXPECT_TRUE(program.running());
  // Only the fixed text around the parentheses is checked, since the reason inside them comes from
  // the system.
  const auto first = out.substr(0, out.find('\n') + 1);
  EXPECT_TRUE(first.starts_with("Wickerlane cannot save its pairing record (")) << out;
  EXPECT_TRUE(first.ends_with("): it serves this run only, and after a restart the phone must pair again.\n")) << out;
  EXPECT_NE(out.find(" Pair Hash: "), std::string::npos) << out;
}

TEST_F(Startup, WithoutAnyFolderVariablesUsesTheWorkingFolder) {
  // With neither HOME nor any XDG variable set, the third argument, the working folder, is the
  // base. The record then sits in Wickerlane/pairing.json directly under it, not under .config,
  // while pictures still go to Downloads/Wickerlane.
  ChildProcess program(WICKERLANE_BINARY, {{"PATH", "/nonexistent"}}, home.path().string());
  const std::string banner = program.readLines(5);
  program.stop();
  auto record = parsePairingConfig(readFile(home / "Wickerlane/pairing.json"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(banner, expectedBanner(record->MacName, record->PairID));
  EXPECT_TRUE(std::filesystem::is_directory(home / "Downloads/Wickerlane"));
}


TEST_F(Startup, OpensThePairingPageInTheBrowserAndReapsIt) {
  TempDir bin;
  const auto record = bin / "xdg-open.args";
  writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  auto vars = env();
  vars["PATH"] = bin.path().string();
  ChildProcess program(WICKERLANE_BINARY, vars);
  program.readLines(5);
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives the script time to exit and the program time to collect it before the zombie count is
  // taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readFile(record), "http://127.0.0.1:47892|");
  // Zero zombie children means the program waited for the browser helper it started.
  EXPECT_EQ(zombieChildren(program.pid()), 0);
  EXPECT_TRUE(program.running());
}

// All starts share one home, so the record persists between them and openedAfter is a running
// total. The trace: a new pair gives 1; a later login with new-pair and the record present stays
// at 1; no setting gives 2; "always" gives 3; a spoiled record that is made again counts as new,
// giving 4.
TEST_F(Startup, StartedAtEveryLoginItOpensThePageOnlyForANewPair) {
  TempDir bin;
  const auto opened = bin / "opened";
  writeFile(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  auto times = [&]() -> long { return std::filesystem::exists(opened) ? std::ranges::count(readFile(opened), '\n') : 0; };
  struct Start {
    const char* what;
    std::optional<std::string> setting;
    bool spoilRecord;
    long openedAfter;
  };
  const Start starts[] = {
      {"first start, a new pair", "new-pair", false, 1},
      {"a later login", "new-pair", false, 1},
      {"by hand, without the setting", std::nullopt, false, 2},
      {"another value", "always", false, 3},
      {"a record that had to be made again", "new-pair", true, 4},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.what);
    // Text that is not a record forces a new pair on this start.
    if (start.spoilRecord) writeFile(recordFile(), "not a record");
    auto vars = env();
    vars["PATH"] = bin.path().string();
    if (start.setting) vars["WICKERLANE_OPEN_PAGE"] = *start.setting;
    ChildProcess program(WICKERLANE_BINARY, vars);
    program.readLines(5);
    // Waits for up to 100 × 10 ms = 1 s for the expected count, but never waits past it.
    for (int i = 0; i < 100 && times() < start.openedAfter; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // and no more than that
    EXPECT_EQ(times(), start.openedAfter);
  }
}

}  // namespace
}  // namespace wickerlane

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::readFile;
using test::TempDir;

TEST(Arguments, HelpAndVersionAnswerWithoutStartingAndAnythingElseIsAUsageError) {
  TempDir home;
  const std::map<std::string, std::string> env{{"HOME", home.path().string()}, {"PATH", "/nonexistent"}};
  // usageText is given a lookup over the same variables the child gets, so its folder lines match
  // the child's. The checks below show the home folder as "~".
  const std::string usage = usageText([&](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  EXPECT_NE(usage.find("  ~/.config/Wickerlane/pairing.json  the pairing record"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  ~/Downloads/Wickerlane  saved pictures"), std::string::npos) << usage;
  EXPECT_NE(usage.find("WICKERLANE_LINES=brief"), std::string::npos) << usage;
  struct Case {
    std::vector<std::string> args;
    std::vector<int> closed;  // standard descriptors the child starts without
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"--help"}, {2}, 0, usage},
      {{"--version"}, {2}, 0, "wickerlane " + std::string(programVersion()) + "\n"},
      {{"--bogus"}, {1}, 2, usage},  // on standard error
      {{"--bogus"}, {2}, 2, ""},     // nothing on standard output
      {{"--help", "--version"}, {1}, 2, usage},
      {{"start"}, {1}, 2, usage},
  };
  // Closing a descriptor shows which stream carried the output. In the "--bogus" cases, usage
  // still appears when standard output is closed, and nothing appears when standard error is
  // closed. Two options, or a plain word such as "start", also fail with status 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ChildProcess program(WICKERLANE_BINARY, env, "", c.args, c.closed);
    EXPECT_EQ(program.wait(std::chrono::seconds(10)), c.status);
    // Up to 1000 lines with a 200 ms limit collects everything the child wrote before it exited.
    EXPECT_EQ(program.readLines(1000, std::chrono::milliseconds(200)), c.output);
  }
  // Nothing was started: no record, no folder.
  EXPECT_FALSE(std::filesystem::exists(home / ".config"));
  EXPECT_FALSE(std::filesystem::exists(home / "Downloads"));
}

TEST(LinuxTexts, TheBannerAndThePageSayWhereItRunsAndNameThePicturesFolder) {
  TempDir home;
  // A download folder inside HOME whose name has a space and an '&'. It checks that the page shows
  // the folder with "~" and escapes the ampersand as &amp;.
  ChildProcess program(WICKERLANE_BINARY, {{"HOME", home.path().string()}, {"PATH", "/nonexistent"},
                                           {"XDG_DOWNLOAD_DIR", (home / "Bilder & Downloads").string()}});
  EXPECT_NE(program.readLines(5).find(" Wickerlane for Linux ("), std::string::npos);
  test::RawClient page(47892);
  ASSERT_TRUE(page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:47892\r\nConnection: close\r\n\r\n"));
  const std::string reply = page.receive();
  EXPECT_NE(reply.find("<title>Wickerlane for Linux</title>"), std::string::npos);
  EXPECT_NE(reply.find("Keep Wickerlane running while working.<br>Screenshots land straight on Ctrl+V and in "
                       "~/Bilder &amp; Downloads/Wickerlane."),
            std::string::npos)
      << reply;
  // The Linux page must not carry text about a console window.
  EXPECT_EQ(reply.find("console window"), std::string::npos);
}

}  // namespace
}  // namespace wickerlane
