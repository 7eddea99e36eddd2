// The program as a user starts it: the record, the folders and the banner.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "app/banner.h"
#include "../child_process.h"
#include "pairing/pairing_record.h"
#include "../test_support.h"

namespace wickerlane {
namespace {

using testing::ChildProcess;
using testing::zombieChildren;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string expectedBanner(const std::string& name, const std::string& pairId) {
  const std::string rule(42, '=');
  return rule + "\n Wickerlane for Windows (" + name + ")\n Pair Hash: " + sha256Prefix12(pairId) +
         "\n Pairing QR Page: http://127.0.0.1:47892\n" + rule + "\n";
}

class Startup : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path().string()}, {"PATH", "/nonexistent"}};
  }
  std::filesystem::path recordFile() const { return home / ".config/Wickerlane/pairing.json"; }
  TempDir home;
};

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
  EXPECT_TRUE(std::filesystem::is_directory(home / "Downloads/Wickerlane"));

  ChildProcess again(WICKERLANE_BINARY, env());
  EXPECT_EQ(again.readLines(5), firstBanner);
  again.stop();
  EXPECT_EQ(readFile(recordFile()), stored);
}

TEST_F(Startup, ShowsTheStoredNameEvenWhenEmptyAndSurvivesABadKey) {
  const std::string stored = R"({"pairId":"fixed","macName":"","pairingKeyB64":"!!notbase64"})";
  writeFile(recordFile(), stored);
  ChildProcess program(WICKERLANE_BINARY, env());
  EXPECT_EQ(program.readLines(5), expectedBanner("", "fixed"));
  EXPECT_TRUE(program.running());
  program.stop();
  EXPECT_EQ(readFile(recordFile()), stored);
}

TEST_F(Startup, WithoutAnyFolderVariablesUsesTheWorkingFolder) {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readFile(record), "http://127.0.0.1:47892|");
  EXPECT_EQ(zombieChildren(program.pid()), 0);
  EXPECT_TRUE(program.running());
}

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
    if (start.spoilRecord) writeFile(recordFile(), "not a record");
    auto vars = env();
    vars["PATH"] = bin.path().string();
    if (start.setting) vars["WICKERLANE_OPEN_PAGE"] = *start.setting;
    ChildProcess program(WICKERLANE_BINARY, vars);
    program.readLines(5);
    for (int i = 0; i < 100 && times() < start.openedAfter; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // and no more than that
    EXPECT_EQ(times(), start.openedAfter);
  }
}

}  // namespace
}  // namespace wickerlane
