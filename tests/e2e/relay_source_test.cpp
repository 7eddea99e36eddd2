// The program against the stand-in cloud: an item the phone wrote into the
// relay inbox reaches the clipboard and leaves the inbox; the same item
// handed off locally as well is delivered once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/firebase_standin.h"
#include "tests/raw_http.h"
#include "pairing/pairing_record.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::statusBytes;
using test::readFile;
using test::runCapturing;
using test::TempDir;
using test::writeFile;

TEST(RelaySource, AnInboxItemReachesTheClipboardAndIsDeleted) {
  test::FirebaseStandIn standIn;
  TempDir home, bin;
  writeFile(bin / "xclip", "#!/bin/sh\n/bin/cat >> '" + (home / "clipboard").string() + "'\n");
  ::chmod((bin / "xclip").c_str(), 0755);
  const Bytes key = test::testKey(42);
  const PairingConfig record{1, "pair-e2e", "mac-e2e", "Desk", encodeBase64(key), standIn.url() + "/", "WEB-KEY"};
  writeFile(home / ".config/Wickerlane/pairing.json", pairingFileText(record));

  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto sealed = test::sealEnvelopes(key, {{"relay-1", "text", "from far away", "", "", nowMs},
                                                   {"relay-old", "text", "too old", "", "", nowMs - 700'000}});
  standIn.addEntry("relay-1", sealed[0]);
  standIn.addEntry("relay-old", sealed[1]);

  ASSERT_TRUE(test::waitUntilPortFree(47892)) << "port 47892 is held by another process";
  ChildProcess program(WICKERLANE_BINARY, {{"HOME", home.path().string()},
                                           {"PATH", bin.path().string()},
                                           {"WICKERLANE_IDENTITY_URL", standIn.identityUrl()}});
  ASSERT_TRUE(test::waitForPort(47892));
  const std::string output = program.readLines(6, std::chrono::seconds(20));
  EXPECT_NE(output.find("[RELAY] text copied to clipboard: from far away\n"), std::string::npos) << output;
  for (int i = 0; i < 200 && !standIn.inbox().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(standIn.inbox().empty());
  EXPECT_EQ(readFile(home / "clipboard"), "from far away");

  // The same envelope through the local source: answered, not delivered again.
  writeFile(home / "again.json", sealed[0]);
  EXPECT_EQ(runCapturing({"/usr/bin/curl", "-s", "-d", std::string("@") + (home / "again.json").string(),
                          "http://127.0.0.1:47892/handoff"}),
            R"({"ok":true})");
  // A live entry written while the stream is open.
  const auto live = test::sealEnvelopes(key, {{"relay-2", "otp", "123456", "", "", nowMs}});
  standIn.addEntry("relay-2", live[0]);
  const std::string more = program.readLines(7, std::chrono::seconds(20));
  EXPECT_NE(more.find("[RELAY] otp copied to clipboard\n"), std::string::npos) << more;
  program.stop();
  EXPECT_EQ(std::count(program.output().begin(), program.output().end(), '\n'), 7);
  EXPECT_EQ(readFile(home / "clipboard"), "from far away123456");

  const auto log = standIn.log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].as_object().at("query").as_string(), "key=WEB-KEY");
  EXPECT_EQ(log[1].as_object().at("path").as_string().subview().substr(0, 24), "/pairs/pair-e2e/members/");
}


TEST(RelaySource, ALargePendingInboxIsDeliveredWholeOneMemberAtATime) {
  // What waited while the desktop was off: five photos of 6 MiB in base64
  // and a text, 30 MiB in one line of the stream, beside one member that
  // cannot be read as an envelope.
  test::FirebaseStandIn standIn;
  TempDir home, bin, downloads;
  writeFile(bin / "xclip", "#!/bin/sh\n/bin/cat > /dev/null\n");
  ::chmod((bin / "xclip").c_str(), 0755);
  const Bytes key = test::testKey(43);
  const PairingConfig record{1, "pair-big", "mac-big", "Desk", encodeBase64(key), standIn.url(), "WEB-KEY"};
  writeFile(home / ".config/Wickerlane/pairing.json", pairingFileText(record));
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  constexpr std::size_t kPhotoBytes = 4'718'592;  // 6 MiB in base64
  std::vector<test::SealItem> items;
  for (int i = 0; i < 5; ++i) {
    items.push_back({"photo-" + std::to_string(i), "photo", "\xff\xd8\xff" + std::string(kPhotoBytes - 3, static_cast<char>('a' + i)),
                     "image/jpeg", "", nowMs});
  }
  items.push_back({"note", "text", "and a note", "", "", nowMs});
  const auto sealed = test::sealEnvelopes(key, items);
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(item.id);
  std::vector<std::string> envelopes(sealed.begin(), sealed.end());
  keys.insert(keys.begin() + 2, "unreadable");
  envelopes.insert(envelopes.begin() + 2, R"({"id":"unreadable","createdAtMs":1e30})");
  standIn.addEntries(keys, envelopes);

  ASSERT_TRUE(test::waitUntilPortFree(47892)) << "port 47892 is held by another process";
  ChildProcess program(WICKERLANE_BINARY, {{"HOME", home.path().string()},
                                           {"PATH", bin.path().string()},
                                           {"WICKERLANE_IDENTITY_URL", standIn.identityUrl()}});
  const std::string output = program.readLines(5 + 6, std::chrono::seconds(30));
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(output.find("photo-" + std::to_string(i) + ".jpg\n"), std::string::npos) << output;
  }
  EXPECT_NE(output.find("[RELAY] text copied to clipboard: and a note\n"), std::string::npos) << output;
  for (int i = 0; i < 200 && standIn.inbox().size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto left = standIn.inbox();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("unreadable"));  // skipped, and left where it was
  const std::string photo = readFile(home / "Downloads/Wickerlane/photo-4.jpg");
  EXPECT_EQ(photo, "\xff\xd8\xff" + std::string(kPhotoBytes - 3, 'e'));
  // The stream's line was read as it came: the program never held much more
  // than one member (6 MiB) beyond what it holds at rest.
  const std::size_t peak = statusBytes(program.pid(), "VmHWM"), rest = statusBytes(program.pid(), "VmRSS");
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t toolSlack = 48 << 20;  // the sanitizer's shadow memory and quarantine
#else
  const std::size_t toolSlack = 0;
#endif
  EXPECT_LT(peak, rest + 15 * (1 << 20) + toolSlack) << "peak " << peak << ", at rest " << rest;
  program.stop();
}

}  // namespace
}  // namespace wickerlane
