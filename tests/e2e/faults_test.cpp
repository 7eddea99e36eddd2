// The program under faults from its children and from the cloud: many
// deliveries leave no zombie, a slow clipboard only delays its own reply, and
// a stalled relay does not stop the local source.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "tests/firebase_standin.h"
#include "tests/raw_http.h"
#include "pairing/pairing_record.h"
#include "tests/spawn.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::zombieChildren;
using test::readFile;
using test::TempDir;
using test::writeFile;


int threadsOf(pid_t pid) {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"),
                                        std::filesystem::directory_iterator{}));
}

class UnderFaults : public ::testing::Test {
 protected:
  void writeRecord(const std::string& rtdbUrl) {
    const PairingConfig record{1, "pair-z", "mac-z", "Desk", encodeBase64(key), rtdbUrl, "K"};
    writeFile(home / ".config/Wickerlane/pairing.json", pairingFileText(record));
  }
  void stub(const std::string& name, const std::string& body) {
    writeFile(bin / name, "#!/bin/sh\n" + body);
    ::chmod((bin / name).c_str(), 0755);
  }
  std::string post(const std::string& body) { return test::postHandoff(body); }
  TempDir home, bin;
  Bytes key = test::testKey(9);
};

TEST_F(UnderFaults, ManyDeliveriesThroughChildrenThatMisbehaveLeaveNoZombies) {
  writeRecord("");
  // A clipboard program that exits at once without reading its input.
  stub("xclip", "exit 1\n");
  ASSERT_TRUE(test::waitUntilPortFree(47892)) << "port 47892 is held by another process";
  ChildProcess program(WICKERLANE_BINARY, {{"HOME", home.path().string()}, {"PATH", bin.path().string()}});
  program.readLines(5);
  ASSERT_TRUE(test::waitForPort(47892));
  std::vector<test::SealItem> items;
  // One-time codes, whose lines do not repeat the 100 KB of text (the test
  // reads the console only at the end).
  for (int i = 0; i < 300; ++i) items.push_back({std::string("z") + std::to_string(i), "otp", std::string(100'000, 'q')});
  const auto sealed = test::sealEnvelopes(key, items);
  const int threadsBefore = threadsOf(program.pid());
  for (const auto& envelope : sealed) ASSERT_EQ(post(envelope), R"({"ok":true})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(program.running()) << "SIGPIPE or a crash ended the program";
  EXPECT_EQ(zombieChildren(program.pid()), 0);
  EXPECT_LE(threadsOf(program.pid()), threadsBefore + 1);
  const std::string out = program.readLines(305);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 305);
}

TEST_F(UnderFaults, ASlowClipboardDelaysOnlyItsOwnReplyAndAStalledRelayNotTheLocalSource) {
  test::FirebaseStandIn standIn;
  standIn.scriptSignIn(R"([{"hang":true}])");  // the relay's first sign-in never gets an answer
  writeRecord(standIn.url());
  stub("xclip", "/bin/sleep 1\n/bin/cat > /dev/null\n");
  ASSERT_TRUE(test::waitUntilPortFree(47892)) << "port 47892 is held by another process";
  ChildProcess program(WICKERLANE_BINARY, {{"HOME", home.path().string()},
                                           {"PATH", bin.path().string()},
                                           {"WICKERLANE_IDENTITY_URL", standIn.identityUrl()}});
  program.readLines(5);
  ASSERT_TRUE(test::waitForPort(47892));
  const auto sealed = test::sealEnvelopes(key, {{"slow", "text", "slow one"}, {"ping", "ping", "Phone"}});
  std::string slowReply;
  const auto started = std::chrono::steady_clock::now();
  std::jthread slow([&] { slowReply = post(sealed[0]); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(post(sealed[1]), R"({"ok":true})");  // a ping needs no child: answered at once
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  slow.join();
  EXPECT_EQ(slowReply, R"({"ok":true})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  const std::string out = program.readLines(7);
  EXPECT_NE(out.find("[LOCAL] Paired with Phone\n"), std::string::npos);
  EXPECT_NE(out.find("[LOCAL] text copied to clipboard: slow one\n"), std::string::npos);
}

TEST_F(UnderFaults, AConsoleThatNobodyReadsHoldsUpNoDelivery) {
  writeRecord("");
  stub("xclip", "/bin/cat > /dev/null\n");
  ChildProcess program(WICKERLANE_BINARY, {{"HOME", home.path().string()}, {"PATH", bin.path().string()}});
  ASSERT_TRUE(test::waitForPort(47892));
  // 300 lines of 1 KiB: several times what a pipe holds, and nobody reads it
  // until the end.
  std::vector<test::SealItem> items;
  for (int i = 0; i < 300; ++i) {
    std::string id = "c";  // appended in place: GCC 12 warns falsely of "c" + a temporary
    id += std::to_string(i);
    items.push_back({id, "text", std::string(1000, static_cast<char>('a' + i % 26))});
  }
  const auto sealed = test::sealEnvelopes(key, items);
  for (const auto& envelope : sealed) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(post(envelope), R"({"ok":true})");
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  // Drained, every line is there, whole and in order.
  const std::string out = program.readLines(5 + 300, std::chrono::seconds(20));
  std::size_t at = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string line =
        "[LOCAL] text copied to clipboard: " + std::string(1000, static_cast<char>('a' + i % 26)) + "\n";
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found + line.size();
  }
}

// The program with a terminal (a pseudo-terminal's far end) as its standard
// output and error, as when it is run from a terminal window.
class ProgramOnATerminal {
 public:
  ProgramOnATerminal(const std::map<std::string, std::string>& env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string terminal = ::ptsname(master_);
    pid_ = test::spawnChild({WICKERLANE_BINARY}, env, [&](posix_spawn_file_actions_t& actions) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, terminal.c_str(), O_WRONLY | O_NOCTTY, 0);
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    });
  }
  ~ProgramOnATerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Types a key at the terminal: Ctrl+S (XOFF) stops its output, Ctrl+Q
  // (XON) lets it go on.
  void type(char key) { (void)!::write(master_, &key, 1); }
  // What the terminal shows, without the carriage returns it adds, until
  // `lines` line feeds have come or the timeout passes.
  std::string readLines(std::size_t lines, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (static_cast<std::size_t>(std::count(shown_.begin(), shown_.end(), '\n')) < lines) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\r') shown_.push_back(buffer[i]);
      }
    }
    return shown_;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
};

TEST_F(UnderFaults, ATerminalStoppedWithCtrlSHoldsUpNoDeliveryAndNoDelete) {
  test::FirebaseStandIn standIn;
  writeRecord(standIn.url());
  stub("xclip", "/bin/cat > /dev/null\n");
  ProgramOnATerminal program({{"HOME", home.path().string()},
                              {"PATH", bin.path().string()},
                              {"WICKERLANE_IDENTITY_URL", standIn.identityUrl()}});
  ASSERT_TRUE(test::waitForPort(47892));
  ASSERT_NE(program.readLines(5, std::chrono::seconds(10)).find("Pairing QR Page"), std::string::npos);
  program.type('\x13');  // Ctrl+S
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Far more than the terminal holds while stopped, locally and by the relay.
  std::vector<test::SealItem> local, relayed;
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto text = [](int i) { return std::string(1000, static_cast<char>('a' + i % 26)); };
  auto id = [](char source, int i) {
    std::string out(1, source);  // built in place: GCC 12 warns falsely of "l" + a temporary
    out += std::to_string(i);
    return out;
  };
  for (int i = 0; i < 100; ++i) local.push_back({id('l', i), "text", text(i)});
  for (int i = 0; i < 20; ++i) relayed.push_back({id('r', i), "text", text(i), "", "", nowMs});
  for (const auto& envelope : test::sealEnvelopes(key, local)) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(post(envelope), R"({"ok":true})");
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  const auto sealedRelayed = test::sealEnvelopes(key, relayed);
  std::vector<std::string> keys;
  for (const auto& item : relayed) keys.push_back(item.id);
  standIn.addEntries(keys, sealedRelayed);
  for (int i = 0; i < 200 && !standIn.inbox().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(standIn.inbox().empty()) << "the relay stopped deleting what it delivered";

  program.type('\x11');  // Ctrl+Q: every line comes, whole and in order
  const std::string shown = program.readLines(5 + 120, std::chrono::seconds(20));
  std::size_t at = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string line = "[LOCAL] text copied to clipboard: " + text(i) + "\n";
    const std::size_t found = shown.find(line, at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found + line.size();
  }
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 125);
  EXPECT_TRUE(program.running());
}

TEST_F(UnderFaults, StartedWithoutStandardInputAndOutputNoLineReachesAPeer) {
  writeRecord("");
  stub("xclip", "/bin/cat > /dev/null\n");
  ChildProcess program(WICKERLANE_BINARY, {{"HOME", home.path().string()}, {"PATH", bin.path().string()}}, "", {},
                       {STDIN_FILENO, STDOUT_FILENO});
  ASSERT_TRUE(test::waitForPort(47892));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program.pid()) + "/fd/1"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program.pid()) + "/fd/0"), "/dev/null");
  const auto sealed = test::sealEnvelopes(key, {{"s1", "text", "secret words"}});
  test::RawClient client(47892);
  client.send("POST /handoff HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(sealed[0].size()) + "\r\n\r\n" +
              sealed[0]);
  const std::string reply = client.receive(std::chrono::milliseconds(1000));
  EXPECT_EQ(test::bodyOf(reply), R"({"ok":true})");
  EXPECT_EQ(reply.find("secret words"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("[LOCAL]"), std::string::npos) << reply;
}

}  // namespace
}  // namespace wickerlane
