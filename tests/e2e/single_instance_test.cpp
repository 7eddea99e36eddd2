// One Wickerlane per user: a second start, whatever starts it, shows the
// running one's page and leaves; the relay's items are delivered once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tests/firebase_standin.h"
#include "tests/raw_http.h"
#include "app/banner.h"
#include "app/program.h"
#include "localserver/local_endpoint.h"
#include "localserver/local_server.h"
#include "pairing/pairing_record.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::readFile;
using test::TempDir;
using test::writeFile;

class SingleInstance : public ::testing::TestWithParam<bool> {
 protected:
  // Each test's child writes to these two scripts, because PATH holds nothing else. Each page the
  // program opens becomes one line in home/opened, and each clipboard write is appended to
  // home/clipboard. The chmod calls are needed so that the program can run the scripts.
  SingleInstance() {
    writeFile(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (home / "opened").string() + "'\n");
    writeFile(bin / "xclip", "#!/bin/sh\n/bin/cat >> '" + (home / "clipboard").string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ::chmod((bin / "xclip").c_str(), 0755);
  }
  // Builds the child's whole environment, so nothing from the test runner's environment reaches
  // the program.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> vars{{"HOME", home.path().string()}, {"PATH", bin.path().string()},
                                            {"WICKERLANE_OPEN_PAGE", "new-pair"}};
    // With a runtime folder the lock lives there, else in the settings folder.
    if (GetParam()) vars["XDG_RUNTIME_DIR"] = runtime.path().string();
    // std::map::merge keeps keys that are already present, so entries in more can only add
    // variables. They never replace HOME, PATH, WICKERLANE_OPEN_PAGE or XDG_RUNTIME_DIR.
    vars.merge(more);
    return vars;
  }
  // One line per page opened, and 0 until the first opening creates the file.
  long pagesOpened() const {
    return std::filesystem::exists(home / "opened") ? std::ranges::count(readFile(home / "opened"), '\n') : 0;
  }
  TempDir home, bin, runtime;
};

TEST_P(SingleInstance, ASecondStartShowsThePageOfTheRunningOneAndExitsZero) {
  // The first start must be able to take 47892, because the page request below is made on that
  // port.
  ASSERT_TRUE(test::waitUntilPortFree(47892));
  ChildProcess first(WICKERLANE_BINARY, env());
  first.readLines(5);
  // Polls for up to 200 × 10 ms = 2 s, since the page may open only after the banner has been
  // printed.
  for (int i = 0; i < 200 && pagesOpened() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pagesOpened(), 1);  // a new pair

  // Each of the two further starts should make the running instance open its page once more. That
  // takes the count from 1 to 3.
  for (int start = 0; start < 2; ++start) {
    ChildProcess second(WICKERLANE_BINARY, env());
    EXPECT_EQ(second.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(second.readLines(1), alreadyRunningLine(pageUrlOn(kLocalServerPort)));
  }
  for (int i = 0; i < 200 && pagesOpened() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pagesOpened(), 3);
  EXPECT_TRUE(first.running());
  test::RawClient page(47892);
  ASSERT_TRUE(page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:47892\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(test::statusOf(page.receive()), 200);

  // Once the first has gone, the next start is the running one.
  first.stop();
  ChildProcess next(WICKERLANE_BINARY, env());
  // npos means this start printed its banner, not the hand-over line, because stopping the first
  // one freed its claim.
  EXPECT_EQ(next.readLines(5).find("already running"), std::string::npos);
  EXPECT_TRUE(next.running());
}

TEST_P(SingleInstance, TwoStartsDeliverEachRelayItemOnce) {
  test::FirebaseStandIn standIn;
  const Bytes key = test::testKey(9);
  // The key goes into the record base64-encoded, so the program can open the envelope sealed with
  // the same key below.
  const PairingConfig record{1, "pair-once", "mac-once", "Desk", encodeBase64(key), standIn.url(), "WEB-KEY"};
  writeFile(home / ".config/Wickerlane/pairing.json", pairingFileText(record));
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto relay = env({{"WICKERLANE_IDENTITY_URL", standIn.identityUrl()}});

  ASSERT_TRUE(test::waitUntilPortFree(47892));
  ChildProcess first(WICKERLANE_BINARY, relay);
  first.readLines(5);
  ChildProcess second(WICKERLANE_BINARY, relay);
  // The second start has already exited before the entry exists, so any copy must come from the
  // first start's relay loop.
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 0);
  // Written once both have started: only a relay loop still running sees it.
  standIn.addEntry("once-1", test::sealEnvelopes(key, {{"once-1", "text", "only once", "", "", nowMs}})[0]);
  const std::string lines = first.readLines(6, std::chrono::seconds(20));
  EXPECT_NE(lines.find("[RELAY] text copied to clipboard: only once\n"), std::string::npos) << lines;
  for (int i = 0; i < 200 && !standIn.inbox().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(readFile(home / "clipboard"), "only once");
  EXPECT_EQ(second.readLines(1), alreadyRunningLine(pageUrlOn(kLocalServerPort)));
}

// Names each instance after where the lock lives, so a failure shows which folder it came from.
INSTANTIATE_TEST_SUITE_P(LockFolders, SingleInstance, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InTheRuntimeFolder" : "InTheSettingsFolder"; });

}  // namespace
}  // namespace wickerlane
