// The desktop as a phone on its network finds it: a real avahi-daemon on a
// system bus of the test's own, on a veth pair of the test's network
// namespace (loopback has no multicast), and avahi-browse as the phone's
// browser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/firebase_standin.h"
#include "tests/raw_http.h"
#include "pairing/pairing_record.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::TempDir;
using test::writeFile;

// A program's whole output, once it has ended (at most `timeout`).
std::string outputOf(const std::string& program, const std::map<std::string, std::string>& env,
                     std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  ChildProcess run(program, env, "", std::move(args));
  (void)run.wait(timeout);
  return run.output();
}

class LanAnnouncement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/avahi-daemon")) {
      GTEST_SKIP() << "needs root (a veth pair and a mount namespace) and avahi-daemon";
    }
    (void)std::system("/usr/sbin/ip link del wlv0 2>/dev/null");  // a pair of an earlier test in this namespace
    for (const char* command :
         {"ip link add wlv0 type veth peer name wlv1", "ip addr add 10.99.0.1/24 dev wlv0",
          "ip addr add 10.99.0.2/24 dev wlv1", "ip link set wlv0 multicast on up", "ip link set wlv1 multicast on up"}) {
      ASSERT_EQ(std::system((std::string("/usr/sbin/") + command).c_str()), 0) << command;
    }
    writeFile(bus / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + (bus / "socket").string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
)");
    writeFile(bus / "avahi.conf",
              "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=wlv0,wlv1\nenable-dbus=yes\n[wide-area]\n"
              "enable-wide-area=no\n");
    busDaemon.emplace("/usr/bin/dbus-daemon", std::map<std::string, std::string>{}, "",
                      std::vector<std::string>{"--config-file=" + (bus / "bus.conf").string(), "--nofork", "--nopidfile"});
    for (int i = 0; i < 100 && !std::filesystem::exists(bus / "socket"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    startAvahi();
    key = test::testKey(5);
    writeRecord(key);
    writeFile(bin / "xclip", "#!/bin/sh\n/bin/cat > /dev/null\n");
    ::chmod((bin / "xclip").c_str(), 0755);
  }

  // Avahi in a mount namespace of its own, with a /run of its own for its
  // pid file and socket; ready once it answers on the bus.
  void startAvahi() {
    avahi.reset();
    avahi.emplace("/usr/bin/unshare", busEnvironment(), "",
                  std::vector<std::string>{"-m", "/bin/sh", "-c",
                                           "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec "
                                           "/usr/sbin/avahi-daemon --no-chroot --no-drop-root --no-rlimits -f " +
                                               (bus / "avahi.conf").string()});
    for (int i = 0; i < 100; ++i) {
      if (outputOf("/usr/bin/avahi-browse", busEnvironment(), {"-apt"}).find("Failed") == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "avahi-daemon did not come up";
  }

  std::map<std::string, std::string> busEnvironment() const {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (bus / "socket").string()}, {"PATH", "/usr/bin:/bin"}};
  }

  void writeRecord(const Bytes& pairingKey) {
    const PairingConfig record{1, "pair-l", "mac-l", "Desk", encodeBase64(pairingKey), "", ""};
    writeFile(home / ".config/Wickerlane/pairing.json", pairingFileText(record));
  }

  std::unique_ptr<ChildProcess> startProgram(std::map<std::string, std::string> more = {}) {
    auto env = busEnvironment();
    env["HOME"] = home.path().string();
    env["PATH"] = bin.path().string();
    env.merge(more);
    auto program = std::make_unique<ChildProcess>(WICKERLANE_BINARY, env);
    program->readLines(5);
    return program;
  }

  // The resolved _wickerlane._tcp entries, as avahi-browse prints them
  // ("=;interface;IPv4;name;type;domain;host;address;port;txt").
  std::vector<std::string> browse() {
    const std::string out = outputOf("/usr/bin/avahi-browse", busEnvironment(), {"-rpt", "_wickerlane._tcp"});
    std::vector<std::string> entries;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      const std::string line = out.substr(at, end - at);
      if (line.starts_with("=;")) entries.push_back(line);
      at = end + 1;
    }
    return entries;
  }
  // What is found once it is there (Avahi probes the name first), at most
  // 30 s on (a loaded machine, the sanitizers).
  std::vector<std::string> found() {
    std::vector<std::string> entries;
    for (int i = 0; i < 60 && entries.empty(); ++i) {
      entries = browse();
      if (entries.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return entries;
  }
  // True once nothing is found, at most 15 s on.
  bool gone() {
    for (int i = 0; i < 30; ++i) {
      if (browse().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  // The day's tag for `pairingKey`, as Python's hmac computes it.
  static std::string todaysTag(const Bytes& pairingKey) {
    return test::runCapturing(
        {"/usr/bin/python3", "-c",
         "import datetime, hashlib, hmac, sys\n"
         "day = datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d')\n"
         "print(hmac.new(bytes.fromhex(sys.argv[1]), ('wickerlane-lan-tag-v1:' + day).encode(), "
         "hashlib.sha256).hexdigest()[:16], end='')\n",
         test::toHex(pairingKey)});
  }

  TempDir bus, home, bin;
  Bytes key;
  std::optional<ChildProcess> busDaemon, avahi;
};

TEST_F(LanAnnouncement, ThePairedPhoneFindsItsDesktopByTheDaysTagAndNobodyLearnsWhoItIs) {
  auto program = startProgram();
  const std::string tag = todaysTag(key);
  auto entries = found();
  ASSERT_FALSE(entries.empty()) << program->output();
  for (const auto& entry : entries) {
    EXPECT_NE(entry.find(";Wickerlane\\032" + tag.substr(0, 4) + ";_wickerlane._tcp;local;"), std::string::npos) << entry;
    EXPECT_NE(entry.find(";47892;"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"tag=" + tag + "\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("\"v=1\""), std::string::npos) << entry;
    EXPECT_EQ(entry.find("pair-l"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("Desk"), std::string::npos) << entry;
  }

  // Avahi restarted: announced again.
  startAvahi();
  EXPECT_FALSE(found().empty()) << program->readLines(100, std::chrono::milliseconds(100));

  // The program gone, however it went: no longer announced.
  program.reset();
  EXPECT_TRUE(gone());

  // Another pairing, another tag.
  const Bytes otherKey = test::testKey(6);
  writeRecord(otherKey);
  program = startProgram();
  entries = found();
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(entries[0].find("\"tag=" + todaysTag(otherKey) + "\""), std::string::npos) << entries[0];
  EXPECT_EQ(entries[0].find(tag), std::string::npos) << entries[0];
}

TEST_F(LanAnnouncement, NothingIsAnnouncedWhenTurnedOff) {
  auto program = startProgram({{"WICKERLANE_ANNOUNCE", "off"}});
  ASSERT_TRUE(program->running());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // what an announcement takes here, twice over
  EXPECT_TRUE(browse().empty());
}

}  // namespace
}  // namespace wickerlane
