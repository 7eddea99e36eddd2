// Desktop notifications from the running program, to a notification service
// on a private session bus that records every call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "tests/child_process.h"
#include "tests/e2e/session_bus.h"
#include "tests/raw_http.h"
#include "tests/sealing.h"
#include "pairing/pairing_record.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::NotificationDaemon;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Unlike LocalSource, this fixture writes the pairing file itself with a known key. Envelopes can
// then be sealed with `key` without reading anything back from the program.
class Notifications : public ::testing::Test {
 protected:
  // The clipboard's and the browser's stand-ins record what they were given.
  Notifications() {
    // `cat >` truncates the file, so xclip.stdin always holds the most recent copy.
    writeFile(bin / "xclip", "#!/bin/sh\n/bin/cat > " + (record / "xclip.stdin").string() + "\n");
    // `>>` appends, so each open becomes one line, which opened() reads back.
    writeFile(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> " + (record / "opened").string() + "\n");
    ::chmod((bin / "xclip").c_str(), 0755);
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // Uses `key` inside the constructor body. That works because members are initialized in
    // declaration order before the body runs.
    writeFile(home / ".config/Wickerlane/pairing.json",
              pairingFileText({1, "pair-n", "mac-n", "Desk", encodeBase64(key), "", ""}));
  }
  // An empty busAddress leaves DBUS_SESSION_BUS_ADDRESS unset. The no-bus test relies on this.
  std::map<std::string, std::string> env(const std::string& busAddress) const {
    std::map<std::string, std::string> vars{{"HOME", home.path().string()}, {"PATH", bin.path().string()}};
    if (!busAddress.empty()) vars["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    return vars;
  }
  // Every hand-off post here allows up to 10 seconds for the reply.
  std::string post(const std::string& body) { return test::postHandoff(body, std::chrono::seconds(10)); }
  // What xdg-open was asked to open, waiting up to `timeout` for `count`.
  std::vector<std::string> opened(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Rereads the whole file on each 20 ms poll. It returns as soon as `count` lines exist, or
    // whatever is there at the deadline, so a short result means the wait ran out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<std::string> out;
      std::istringstream in(readFile(record / "opened"));
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= count || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TempDir home, bin, record;
  // The argument 5 selects this pairing's key. testKey(6) is used later to seal items this pairing
  // must not open.
  Bytes key = test::testKey(5);
};

// boost::json's at() throws when the member is missing and as_string() throws when it is not a
// string. A malformed call therefore fails the test instead of comparing.
std::string field(const boost::json::object& call, const char* name) { return std::string(call.at(name).as_string()); }

TEST_F(Notifications, EachDeliveredItemIsAnnouncedAndACodeNeverShown) {
  NotificationDaemon daemon;
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  ChildProcess program(WICKERLANE_BINARY, env(daemon.address()));
  ASSERT_TRUE(test::waitForPort(47892));
  // Five items of five kinds, each expected to produce exactly one notification, in order.
  const auto sealed = test::sealEnvelopes(
      key, {{"n1", "text", "Dinner at <b>8</b> & bring wine\nsecond line"},
            {"n2", "link", "https://example.org/a?b=1&c=2"},
            {"n3", "otp", "493811"},
            {"n4", "screenshot", "\x89PNG\r\n\x1a\n bytes", "image/png"},
            {"n5", "ping", "Pixel 8"}});
  for (const auto& envelope : sealed) ASSERT_EQ(post(envelope), R"({"ok":true})");
  const auto calls = daemon.calls(5);
  ASSERT_EQ(calls.size(), 5u);
  const std::string local = "From your phone, on the local network";
  const std::string picture = (home / "Downloads/Wickerlane/n4.png").string();
  // The text body keeps only its first line, with <, > and & escaped as entities and a fixed byte
  // sequence appended, then the origin line. The otp body is the origin line alone.
  const std::pair<std::string, std::string> expected[] = {
      {"Text copied", "Dinner at &lt;b&gt;8&lt;/b&gt; &amp; bring wine\xe2\x80\xa6\n" + local},
      {"Link copied", "https://example.org/a?b=1&amp;c=2\n" + local},
      {"One-time code copied", local},
      {"Screenshot copied and saved", "n4.png\n" + local},
      {"Paired with Pixel 8", local},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(field(calls[i], "summary"), expected[i].first) << i;
    EXPECT_EQ(field(calls[i], "body"), expected[i].second) << i;
    EXPECT_EQ(field(calls[i], "app_name"), "Wickerlane");
    EXPECT_EQ(field(calls[i], "app_icon"), "wickerlane");
    EXPECT_EQ(field(calls[i].at("hints").as_object(), "desktop-entry"), "wickerlane");
    // Serializes the entire call, summary, body, hints and actions, so the code appears in none of
    // them.
    EXPECT_EQ(boost::json::serialize(calls[i]).find("493811"), std::string::npos);
  }
  EXPECT_EQ(field(calls[3].at("hints").as_object(), "image-path"), "file://" + picture);
  EXPECT_FALSE(calls[0].at("hints").as_object().contains("image-path"));
}

TEST_F(Notifications, AClickOpensTheLinkThePictureOrThePageAndOnlyThoseCanBeClicked) {
  NotificationDaemon daemon(NotificationDaemon::Mode::clicks);
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  ChildProcess program(WICKERLANE_BINARY, env(daemon.address()));
  ASSERT_TRUE(test::waitForPort(47892));
  // The program opens its page once at start, so this first line exists before any delivery.
  ASSERT_EQ(opened(1), std::vector<std::string>{"http://127.0.0.1:47892"});  // the page, at start
  const auto sealed = test::sealEnvelopes(key, {{"c1", "link", "https://example.org/a?b=1&c=2"},
                                                   {"c2", "text", "https://example.org/not-a-link"},
                                                   {"c3", "otp", "493811"},
                                                   {"c4", "photo", "\xff\xd8\xff jpeg bytes", "image/jpeg"},
                                                   {"c5", "link", "file:///etc/passwd"},
                                                   {"c6", "ping", "Pixel 8"}});
  for (const auto& envelope : sealed) ASSERT_EQ(post(envelope), R"({"ok":true})");
  const auto calls = daemon.calls(6);
  ASSERT_EQ(calls.size(), 6u);
  const std::string openable = R"(["default","Open"])";
  const std::string none = "[]";
  // Clickable: the web link, the photo and the ping. Not clickable: text that merely looks like a
  // URL, the otp, and the file: link.
  const std::string expectedActions[] = {openable, none, none, openable, none, openable};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(boost::json::serialize(calls[i].at("actions")), expectedActions[i]) << i;
  // Four opens in order: the page at start, the link, the saved photo's path, and the page again
  // for the ping.
  EXPECT_EQ(opened(4), (std::vector<std::string>{"http://127.0.0.1:47892", "https://example.org/a?b=1&c=2",
                                                 (home / "Downloads/Wickerlane/c4.jpg").string(),
                                                 "http://127.0.0.1:47892"}));
  // Every delivery was answered while the clicks were listened for.
  ASSERT_EQ(post(test::sealEnvelopes(key, {{"c7", "text", "after"}})[0]), R"({"ok":true})");
  // The seventh call shows the notification path still works after the clicks.
  EXPECT_EQ(daemon.calls(7).size(), 7u);
}

TEST_F(Notifications, AServiceWithoutActionsGetsNone) {
  NotificationDaemon daemon;
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  ChildProcess program(WICKERLANE_BINARY, env(daemon.address()));
  ASSERT_TRUE(test::waitForPort(47892));
  ASSERT_EQ(post(test::sealEnvelopes(key, {{"a1", "link", "https://example.org/"}})[0]), R"({"ok":true})");
  const auto calls = daemon.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The same link kind that got ["default","Open"] in the clicks test gets an empty actions list
  // with the default daemon.
  EXPECT_EQ(boost::json::serialize(calls[0].at("actions")), "[]");
}

TEST_F(Notifications, ItemsUnderAnotherKeyAreToldOnceAndTheReplyIsUnchanged) {
  NotificationDaemon daemon;
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  ChildProcess program(WICKERLANE_BINARY, env(daemon.address()));
  ASSERT_TRUE(test::waitForPort(47892));
  std::vector<test::SealItem> items;
  // Thirty items sealed under testKey(6), which the pairing written with testKey(5) cannot open.
  for (int i = 0; i < 30; ++i) items.push_back({"old" + std::to_string(i), "text", "sealed with the old pairing"});
  for (const auto& envelope : test::sealEnvelopes(test::testKey(6), items)) {
    ASSERT_EQ(post(envelope), R"({"ok":true})");
  }
  ASSERT_EQ(post(test::sealEnvelopes(key, {{"new1", "text", "this one opens"}})[0]), R"({"ok":true})");
  // Asks for three calls but waits only 500 ms. Getting two shows the thirty unopenable items
  // caused one notification between them, followed by the one real item.
  const auto calls = daemon.calls(3, std::chrono::milliseconds(500));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(field(calls[0], "summary"), "An item could not be opened");
  EXPECT_EQ(field(calls[0], "body"),
            "An item arrived that this pairing cannot open. If you paired again, pair the phone again too.\n"
            "From your phone, on the local network");
  EXPECT_EQ(field(calls[1], "summary"), "Text copied");
  // The console keeps its lines: nothing for the thirty.
  const std::string out = program.readLines(7, std::chrono::milliseconds(500));
  // The '=' ends the line just before the copy line. So no console line for the thirty sits
  // between the start output and "this one opens".
  EXPECT_TRUE(out.ends_with("=\n[LOCAL] text copied to clipboard: this one opens\n")) << out;
}

// The program in a mount namespace of its own, with `mounts` (mount(8)
// arguments, each with the pictures folder last) made there first.
std::unique_ptr<ChildProcess> startOverMounts(const std::map<std::string, std::string>& env,
                                              const std::filesystem::path& pictures, const std::string& options) {
  // The mount point has to exist before mount can use it.
  std::filesystem::create_directories(pictures);
  // unshare -m with private propagation keeps the tmpfs out of the test's own namespace. In `sh
  // -c`, the binary becomes $0 and pictures becomes $1, so the shell mounts over pictures and then
  // execs the program.
  return std::make_unique<ChildProcess>(
      "/usr/bin/unshare", env, "",
      std::vector<std::string>{"-m", "--propagation", "private", "/bin/sh", "-c",
                               "/bin/mount -t tmpfs -o " + options + " tmpfs \"$1\" && exec \"$0\"",
                               WICKERLANE_BINARY, pictures.string()});
}

TEST_F(Notifications, APictureThatCannotBeSavedIsToldWithWhyAndStillCopied) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs in a namespace of its own needs root";
  NotificationDaemon daemon;
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  const auto pictures = home / "Downloads/Wickerlane";
  const struct {
    std::string options, id, kind, reason;
  } cases[] = {
      {"ro", "ro1", "screenshot", "Not saved: the pictures folder is read-only."},
      {"size=16k", "full1", "photo", "Not saved: the disk is full."},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // Each case starts a new program on the fixed port, so the previous one must have released it.
    ASSERT_TRUE(test::waitUntilPortFree(47892));
    auto program = startOverMounts(env(daemon.address()), pictures, c.options);
    ASSERT_TRUE(test::waitForPort(47892));
    // A 64 KiB picture cannot fit on the 16k tmpfs, which triggers the full-disk case. In the ro
    // case any write fails.
    const std::string picture = "\x89PNG\r\n\x1a\n" + std::string(64 * 1024, 'p');
    ASSERT_EQ(post(test::sealEnvelopes(key, {{c.id, c.kind, picture, "image/png"}})[0]), R"({"ok":true})");
    // The daemon persists across cases, so its calls accumulate. `seen` counts earlier
    // notifications, and this case's notification sits at index `seen`.
    const auto calls = daemon.calls(seen + 1);
    ASSERT_EQ(calls.size(), seen + 1);
    const std::string title = c.kind == "photo" ? "Photo copied, not saved" : "Screenshot copied, not saved";
    EXPECT_EQ(field(calls[seen], "summary"), title);
    EXPECT_EQ(field(calls[seen], "body"), c.reason + "\nFrom your phone, on the local network");
    ++seen;
    // On the clipboard from memory; no console line, as for any write that fails.
    EXPECT_EQ(readFile(record / "xclip.stdin"), picture);
    const std::string out = program->readLines(6, std::chrono::milliseconds(300));
    // Asking for 6 lines within 300 ms but getting 5 shows the failed save printed nothing.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;  // the banner alone
    // Destroys this case's child process object before the next case starts its own.
    program.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(pictures / "ro1.png"));
}

TEST_F(Notifications, TurnedOffOrWithoutABusNothingIsSentAndNothingPrinted) {
  NotificationDaemon daemon;
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  auto vars = env(daemon.address());
  // WICKERLANE_NOTIFY=off turns notifications off even though a working bus address is passed.
  vars["WICKERLANE_NOTIFY"] = "off";
  {
    ChildProcess program(WICKERLANE_BINARY, vars);
    ASSERT_TRUE(test::waitForPort(47892));
    ASSERT_EQ(post(test::sealEnvelopes(key, {{"q1", "text", "quiet"}})[0]), R"({"ok":true})");
    // 5 start lines plus the copy line make 6. Waiting 300 ms for a seventh adds nothing, so no
    // notification-related line was printed.
    EXPECT_EQ(program.readLines(6), program.readLines(7, std::chrono::milliseconds(300)));
  }
  // The program has gone out of scope here. The daemon recorded no call from it.
  EXPECT_TRUE(daemon.calls(1, std::chrono::milliseconds(300)).empty());

  // First no bus address at all (the variable stays unset), then one pointing at a socket path
  // that does not exist.
  for (const std::string bus : {"", "unix:path=/nonexistent/bus"}) {
    ASSERT_TRUE(test::waitUntilPortFree(47892));
    ChildProcess program(WICKERLANE_BINARY, env(bus));
    ASSERT_TRUE(test::waitForPort(47892));
    ASSERT_EQ(post(test::sealEnvelopes(key, {{"q2", "text", "no bus"}})[0]), R"({"ok":true})");
    const std::string out = program.readLines(7, std::chrono::milliseconds(500));
    // 6 lines: the start output plus the copy line. Nothing about the missing bus.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;
    EXPECT_TRUE(out.ends_with("[LOCAL] text copied to clipboard: no bus\n")) << out;
  }
}

TEST_F(Notifications, AServiceThatNeverAnswersDelaysNoReply) {
  NotificationDaemon daemon(NotificationDaemon::Mode::hangs);
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  ChildProcess program(WICKERLANE_BINARY, env(daemon.address()));
  ASSERT_TRUE(test::waitForPort(47892));
  std::vector<test::SealItem> items;
  // Forty text items, each with a distinct id "h0" to "h39".
  for (int i = 0; i < 40; ++i) {
    std::string id = "h";
    id += std::to_string(i);
    items.push_back({id, "text", "while the service hangs"});
  }
  for (const auto& envelope : test::sealEnvelopes(key, items)) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(post(envelope), R"({"ok":true})");
    // Each reply comes within one second while the service never answers, so a notification is not
    // waited for before replying.
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  EXPECT_GE(daemon.calls(1).size(), 1u);  // they did go to the hung service
  // 45 lines: 5 start lines plus one copy line for each of the 40 items.
  const std::string out = program.readLines(45);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 45);
  // The program is still running after forty notifications went unanswered.
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace wickerlane
