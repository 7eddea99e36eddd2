// Desktop notifications from the running program, to a notification service
// on a private session bus that records every call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <thread>

#include "../child_process.h"
#include "../raw_http.h"
#include "../sealing.h"
#include "pairing/pairing_record.h"

namespace wickerlane {
namespace {

using testing::ChildProcess;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A private session bus (dbus-daemon, its socket in a folder of the test's
// own) with tests/fixtures/notification_daemon.py serving on it. Each is a
// child of the test, so that both end with it, and nothing is left behind.
class NotificationDaemon {
 public:
  explicit NotificationDaemon(bool hang = false)
      : bus_("/usr/bin/dbus-daemon", {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}}, "",
             {"--session", "--nofork", "--address=unix:path=" + (home_ / "bus").string(), "--print-address"}) {
    // (The bus daemon's own warnings share its output.)
    const std::string busOutput = bus_.readLines(1, std::chrono::seconds(10));
    const auto at = busOutput.find("unix:path=");
    if (at == std::string::npos) return;
    const std::string address = busOutput.substr(at, busOutput.find('\n', at) - at);
    service_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", address}}, "",
        hang ? std::vector<std::string>{fixture(), "--hang"} : std::vector<std::string>{fixture()});
    // Serving once it says where.
    if (service_->readLines(1, std::chrono::seconds(20)).starts_with("address: " + address + "\n")) address_ = address;
  }
  const std::string& address() const { return address_; }
  // Every Notify call so far (waiting up to `timeout` for at least `count`).
  std::vector<boost::json::object> calls(std::size_t count = 0,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<boost::json::object> out;
    do {
      out.clear();
      const std::string all = service_->readLines(lineCount() + 1, std::chrono::milliseconds(50));
      for (std::size_t at = all.find("call: "); at != std::string::npos; at = all.find("call: ", at + 1)) {
        const auto end = all.find('\n', at);
        if (end == std::string::npos) break;
        out.push_back(boost::json::parse(all.substr(at + 6, end - at - 6)).as_object());
      }
    } while (out.size() < count && std::chrono::steady_clock::now() < deadline);
    return out;
  }

 private:
  std::size_t lineCount() const {
    return static_cast<std::size_t>(std::count(service_->output().begin(), service_->output().end(), '\n'));
  }
  static std::string fixture() { return (testing::fixturePath("notification_daemon.py")).string(); }
  TempDir home_;
  ChildProcess bus_;
  std::unique_ptr<ChildProcess> service_;  // after the bus: it ends first
  std::string address_;
};

class Notifications : public ::testing::Test {
 protected:
  Notifications() {
    writeFile(bin / "xclip", "#!/bin/sh\n/bin/cat > /dev/null\n");
    ::chmod((bin / "xclip").c_str(), 0755);
    writeFile(home / ".config/Wickerlane/pairing.json",
              pairingFileText({1, "pair-n", "mac-n", "Desk", encodeBase64(key), "", ""}));
  }
  std::map<std::string, std::string> env(const std::string& busAddress) const {
    std::map<std::string, std::string> vars{{"HOME", home.path().string()}, {"PATH", bin.path().string()}};
    if (!busAddress.empty()) vars["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    return vars;
  }
  std::string post(const std::string& body) { return testing::postHandoff(body, std::chrono::seconds(10)); }
  TempDir home, bin;
  Bytes key = testing::testKey(5);
};

std::string field(const boost::json::object& call, const char* name) { return std::string(call.at(name).as_string()); }

TEST_F(Notifications, EachDeliveredItemIsAnnouncedAndACodeNeverShown) {
  NotificationDaemon daemon;
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  ChildProcess program(WICKERLANE_BINARY, env(daemon.address()));
  ASSERT_TRUE(testing::waitForPort(47892));
  const auto sealed = testing::sealEnvelopes(
      key, {{"n1", "text", "Dinner at <b>8</b> & bring wine\nsecond line"},
            {"n2", "link", "https://example.org/a?b=1&c=2"},
            {"n3", "otp", "493811"},
            {"n4", "screenshot", "\x89PNG bytes", "image/png"},
            {"n5", "ping", "Pixel 8"}});
  for (const auto& envelope : sealed) ASSERT_EQ(post(envelope), R"({"ok":true})");
  const auto calls = daemon.calls(5);
  ASSERT_EQ(calls.size(), 5u);
  const std::string local = "From your phone, on the local network";
  const std::string picture = (home / "Downloads/Wickerlane/n4.png").string();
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
    EXPECT_EQ(boost::json::serialize(calls[i]).find("493811"), std::string::npos);
  }
  EXPECT_EQ(field(calls[3].at("hints").as_object(), "image-path"), "file://" + picture);
  EXPECT_FALSE(calls[0].at("hints").as_object().contains("image-path"));
}

TEST_F(Notifications, TurnedOffOrWithoutABusNothingIsSentAndNothingPrinted) {
  NotificationDaemon daemon;
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  auto vars = env(daemon.address());
  vars["WICKERLANE_NOTIFY"] = "off";
  {
    ChildProcess program(WICKERLANE_BINARY, vars);
    ASSERT_TRUE(testing::waitForPort(47892));
    ASSERT_EQ(post(testing::sealEnvelopes(key, {{"q1", "text", "quiet"}})[0]), R"({"ok":true})");
    EXPECT_EQ(program.readLines(6), program.readLines(7, std::chrono::milliseconds(300)));
  }
  EXPECT_TRUE(daemon.calls(1, std::chrono::milliseconds(300)).empty());

  for (const std::string bus : {"", "unix:path=/nonexistent/bus"}) {
    ASSERT_TRUE(testing::waitUntilPortFree(47892));
    ChildProcess program(WICKERLANE_BINARY, env(bus));
    ASSERT_TRUE(testing::waitForPort(47892));
    ASSERT_EQ(post(testing::sealEnvelopes(key, {{"q2", "text", "no bus"}})[0]), R"({"ok":true})");
    const std::string out = program.readLines(7, std::chrono::milliseconds(500));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;
    EXPECT_TRUE(out.ends_with("[LOCAL] text copied to clipboard: no bus\n")) << out;
  }
}

TEST_F(Notifications, AServiceThatNeverAnswersDelaysNoReply) {
  NotificationDaemon daemon(/*hang=*/true);
  ASSERT_FALSE(daemon.address().empty()) << "the session bus did not start";
  ChildProcess program(WICKERLANE_BINARY, env(daemon.address()));
  ASSERT_TRUE(testing::waitForPort(47892));
  std::vector<testing::SealItem> items;
  for (int i = 0; i < 40; ++i) {
    std::string id = "h";
    id += std::to_string(i);
    items.push_back({id, "text", "while the service hangs"});
  }
  for (const auto& envelope : testing::sealEnvelopes(key, items)) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(post(envelope), R"({"ok":true})");
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  EXPECT_GE(daemon.calls(1).size(), 1u);  // they did go to the hung service
  const std::string out = program.readLines(45);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 45);
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace wickerlane
