// The program as an attacker on the network meets it: bodies built to
// amplify the JSON reader, framing floods, many large bodies at once, many
// slow or silent connections, and huge ids. Each attack measures what it
// names (the program's peak resident memory, or how long a new hand-off
// waits), and after each one the program is alive and answers a ping at once.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/firebase_standin.h"
#include "tests/raw_http.h"
#include "pairing/pairing_record.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::statusBytes;
using test::RawClient;
using test::statusOf;
using test::TempDir;
using test::writeFile;

constexpr std::size_t kMiB = 1 << 20;
// Under AddressSanitizer the program also holds shadow memory and freed
// blocks in quarantine: the bounds get room for those.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kToolSlack = 48 * kMiB;
#else
constexpr std::size_t kToolSlack = 0;
#endif


// Sends a request whose body comes in pieces from `body` (called with a
// piece index until it returns an empty string), then reads the reply.
std::string sendStreamed(RawClient& client, const std::string& head,
                         const std::function<std::string(std::size_t)>& body) {
  client.send(head);
  for (std::size_t i = 0;; ++i) {
    const std::string piece = body(i);
    if (piece.empty() || !client.send(piece)) break;
  }
  return client.receiveUntil("\r\n\r\n", 1, std::chrono::seconds(30));
}

std::string lengthHead(std::size_t length) {
  return "POST /handoff HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A body of exactly `total` bytes: `open`, then `unit` repeated, spaces to
// make up the length, then `close`.
std::function<std::string(std::size_t)> padded(std::string open, std::string unit, std::string close,
                                               std::size_t total) {
  const std::size_t units = (total - open.size() - close.size()) / unit.size();
  close = std::string(total - open.size() - close.size() - units * unit.size(), ' ') + close;
  return [=](std::size_t i) {
    constexpr std::size_t kPerPiece = 1 << 16;
    const std::size_t first = i * kPerPiece;
    if (first > units) return std::string();
    std::string piece = i == 0 ? open : "";
    for (std::size_t u = first; u < std::min(units, first + kPerPiece); ++u) piece += unit;
    if (first + kPerPiece >= units) piece += close;
    return piece;
  };
}

class HostileNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    const PairingConfig record{1, "pair-h", "mac-h", "Desk", encodeBase64(key), "", ""};
    writeFile(home / ".config/Wickerlane/pairing.json", pairingFileText(record));
    // Each copy appended to a file, on a line of its own.
    writeFile(bin / "xclip", "#!/bin/sh\n/bin/cat >> '" + (home / "clipboard").string() + "'\necho >> '" +
                                 (home / "clipboard").string() + "'\n");
    ::chmod((bin / "xclip").c_str(), 0755);
    ASSERT_TRUE(test::waitUntilPortFree(47892)) << "port 47892 is held by another process";
    program.emplace(WICKERLANE_BINARY,
                    std::map<std::string, std::string>{{"HOME", home.path().string()}, {"PATH", bin.path().string()}});
    program->readLines(5);
    ASSERT_TRUE(test::waitForPort(47892));
    std::vector<test::SealItem> pings;
    for (int i = 0; i < 4; ++i) pings.push_back({"ping-" + std::to_string(i), "ping", "Phone"});
    this->pings = test::sealEnvelopes(key, pings);
    answersPingAtOnce();  // the first connection has made the page and warmed the server
  }

  // Forgets the peak so far; returns the resident memory now.
  std::size_t startMeasuring() {
    std::ofstream("/proc/" + std::to_string(program->pid()) + "/clear_refs") << "5";
    return statusBytes(program->pid(), "VmRSS");
  }
  std::size_t peak() const { return statusBytes(program->pid(), "VmHWM"); }

  void answersPingAtOnce() {
    ASSERT_TRUE(program->running());
    ASSERT_LT(pingsSent, pings.size());
    const std::string& ping = pings[pingsSent++];
    RawClient client(47892);
    const auto started = std::chrono::steady_clock::now();
    client.send(lengthHead(ping.size()) + ping);
    EXPECT_EQ(test::bodyOf(client.receiveUntil(R"({"ok":true})")), R"({"ok":true})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    // The banner's lines, then one line for each ping (and for each of the
    // phone's texts).
    const std::string out = program->readLines(5 + pingsSent + static_cast<std::size_t>(phoneItems));
    std::size_t lines = 0;
    for (auto at = out.find("Paired with Phone"); at != std::string::npos; at = out.find("Paired with Phone", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, pingsSent) << out;
  }

  // What the program holds now: its threads, descriptors and resident memory.
  struct Holding {
    std::size_t threads = 0, descriptors = 0, resident = 0;
  };
  Holding holding() const {
    Holding h;
    h.threads = statusBytes(program->pid(), "Threads") / 1024;  // a count, read as if in kB
    for ([[maybe_unused]] const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(program->pid()) + "/fd")) {
      ++h.descriptors;
    }
    h.resident = statusBytes(program->pid(), "VmRSS");
    return h;
  }
  // Once the attackers have gone, the program is back to what it held
  // before them (memory within allocator slack).
  void backToIdle(const Holding& before) {
    Holding now;
    for (int i = 0; i < 100; ++i) {
      now = holding();
      if (now.threads <= before.threads && now.descriptors <= before.descriptors) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(now.threads, before.threads);
    EXPECT_LE(now.descriptors, before.descriptors);
    EXPECT_LT(now.resident, before.resident + 32 * kMiB + kToolSlack);
  }

  // Puts addresses on the namespace's loopback interface, as peers on the
  // network to be.
  static void addAddresses(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses) {
      const bool v6 = address.find(':') != std::string::npos;
      std::vector<std::string> command{"/usr/sbin/ip"};
      if (v6) command.push_back("-6");
      for (const char* word : {"addr", "replace"}) command.push_back(word);
      command.push_back(address + (v6 ? "/128" : "/32"));
      for (const char* word : {"dev", "lo"}) command.push_back(word);
      if (v6) command.push_back("nodad");
      ASSERT_EQ(test::runCapturing(command), "") << address;
    }
  }

  // The phone hands `count` texts off from `from` to `to`, one every half
  // second, while an attack runs; each must be answered 200 within 2 s, and
  // be on the clipboard by then. Each time the page is asked for from
  // loopback, too. Prints what it measured.
  void phoneGetsThrough(const char* from, const char* to, int count) {
    int delivered = 0;
    std::chrono::milliseconds worst{0};
    for (int i = 0; i < count; ++i) {
      const std::string text = "phone-" + std::to_string(phoneItems++);
      const std::string envelope = test::sealEnvelopes(key, {{text, "text", text}})[0];
      const auto started = std::chrono::steady_clock::now();
      RawClient phone(47892, to, from);
      phone.send(lengthHead(envelope.size()) + envelope);
      const std::string reply = phone.receiveUntil(R"({"ok":true})", 1, std::chrono::milliseconds(2500));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      worst = std::max(worst, took);
      const bool onClipboard = test::readFile(home / "clipboard").find(text + "\n") != std::string::npos;
      if (statusOf(reply) == 200 && took < std::chrono::seconds(2) && onClipboard) ++delivered;
      RawClient page(47892);
      page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:47892\r\n\r\n");
      EXPECT_EQ(statusOf(page.receiveUntil("</html>", 1, std::chrono::seconds(2))), 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("  the phone's hand-offs delivered within 2 s: %d of %d; slowest answer %lld ms\n", delivered, count,
                static_cast<long long>(worst.count()));
    EXPECT_EQ(delivered, count);
  }

  TempDir home, bin;
  Bytes key = test::testKey(21);
  int phoneItems = 0;
  std::optional<ChildProcess> program;
  std::vector<std::string> pings;  // each once: a ping's id is taken as any other
  std::size_t pingsSent = 0;
};

TEST_F(HostileNetwork, BodiesBuiltToAmplifyTheReaderCostNothingBeyondTheirReading) {
  const std::size_t body = 60 * kMiB;
  const std::size_t before = startMeasuring();
  {
    RawClient client(47892);
    EXPECT_EQ(statusOf(sendStreamed(client, lengthHead(body), padded("[", "0,", "0]", body))), 400);
  }
  {
    RawClient client(47892);
    EXPECT_EQ(statusOf(sendStreamed(client, lengthHead(body), padded(R"({"pad":[)", "0,", "0]}", body))), 200);
  }
  // Two at once.
  std::vector<int> statuses(2);
  {
    std::vector<std::jthread> both;
    for (int i = 0; i < 2; ++i) {
      both.emplace_back([&, i] {
        RawClient client(47892);
        statuses[i] = statusOf(sendStreamed(client, lengthHead(body / 2), padded(R"({"x":[[)", "{},", "{}]]}", body / 2)));
      });
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // Nothing of the text is kept: the reading holds what its envelope keeps.
  EXPECT_LT(peak() - before, 6 * kMiB + kToolSlack) << "peak " << peak() << ", before " << before;
  answersPingAtOnce();
}

TEST_F(HostileNetwork, ChunkExtensionsAndTrailersAreBoundedByTheHeadLimit) {
  const std::size_t flood = 64 * kMiB;
  const std::size_t before = startMeasuring();
  {
    RawClient client(47892);
    const std::string head = "POST /handoff HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(statusOf(sendStreamed(client, head, padded("2;ext=", "x", "", flood))), 400);
  }
  {
    RawClient client(47892);
    const std::string head = "POST /handoff HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
    EXPECT_EQ(statusOf(sendStreamed(client, head, padded("", "X-Trailer: yyyyyyyyyyyyyyyyyyyy\r\n", "", flood))),
              400);
  }
  EXPECT_LT(peak() - before, 6 * kMiB + kToolSlack) << "peak " << peak() << ", before " << before;
  answersPingAtOnce();
}

TEST_F(HostileNetwork, ManyLargeBodiesAtOnceStayWithinTheBudget) {
  // 128 bodies of 60 MiB from eight addresses (within each one's bound of
  // connections), all begun at once: the budget admits a few, the others
  // are told to come back before they send a byte of their bodies.
  constexpr std::size_t kBodies = 128;
  const std::size_t body = 60 * kMiB;
  // Base64 to its end (the blanks that make up the length stand between
  // members), so that every body is read whole.
  const std::string text = R"({"kind":"photo",   "nonceB64":"AAAAAAAAAAAAAAAA","ciphertextB64":")";
  ASSERT_EQ((body - text.size() - 2) % 4, 0u);
  const std::size_t before = startMeasuring();
  std::vector<int> statuses(kBodies);
  std::vector<bool> retryAfter(kBodies);
  {
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < kBodies; ++i) {
      clients.emplace_back([&, i] {
        const std::string from = "127.0.0." + std::to_string(2 + i % 8);
        RawClient client(47892, "127.0.0.1", from.c_str());
        client.send(lengthHead(body));
        std::string reply = client.receiveUntil("\r\n\r\n", 1, std::chrono::milliseconds(1500));
        if (reply.empty()) {
          const auto pieces = padded(text, "AAAA", "\"}", body);
          for (std::size_t p = 0;; ++p) {
            const std::string piece = pieces(p);
            if (piece.empty() || !client.send(piece)) break;
          }
          reply = client.receiveUntil("\r\n\r\n", 1, std::chrono::seconds(60));
        }
        statuses[i] = statusOf(reply);
        retryAfter[i] = reply.find("\r\nRetry-After: ") != std::string::npos;
      });
    }
  }
  std::size_t admitted = 0, refused = 0;
  for (std::size_t i = 0; i < kBodies; ++i) {
    if (statuses[i] == 200) ++admitted;
    if (statuses[i] == 503 && retryAfter[i]) ++refused;
  }
  EXPECT_EQ(admitted + refused, kBodies);
  EXPECT_GE(admitted, 4u);
  constexpr std::size_t kBudget = 256 * kMiB;
  EXPECT_LT(peak() - before, kBudget + 64 * kMiB + kToolSlack) << "peak " << peak() << ", before " << before;
  answersPingAtOnce();
}

// An IPv6 client connected from `from` to `to`, port 47892; -1 when it
// could not be made.
int connectIPv6(const char* from, const char* to) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 local{}, remote{};
  local.sin6_family = remote.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, from, &local.sin6_addr);
  ::inet_pton(AF_INET6, to, &remote.sin6_addr);
  remote.sin6_port = htons(47892);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Its reply's status, waiting at most 2 s.
int statusAfterHead(int fd, const std::string& head) {
  (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return 0;
  char reply[512];
  const ssize_t n = ::recv(fd, reply, sizeof reply - 1, 0);
  return n > 12 ? std::atoi(reply + 9) : 0;
}

TEST_F(HostileNetwork, AnIPv6NetworkElsewhereHoldsAQuarterOfTheBudgetAndANeighbourCountsByItsAddress) {
  // Addresses of two /64 networks on loopback, the program's among the
  // first: peers of the second are another network's, peers of the first
  // are the program's neighbours on its link.
  for (const char* address : {"fd00:77:0:1::1", "fd00:77:0:1::2", "fd00:77:0:1::3", "fd00:77:0:2::2",
                              "fd00:77:0:2::3", "fd00:77:0:2::4", "fd00:77:0:2::5", "fd00:77:0:2::6"}) {
    ASSERT_EQ(test::runCapturing({"/usr/sbin/ip", "-6", "addr", "add", std::string(address) + "/128", "dev", "lo",
                                     "nodad"}),
              "");
  }
  // Four 16 MiB screenshots from the other network fit its quarter; a fifth
  // from another of its addresses is told to come back. Two neighbours, each
  // a host of its own, are taken. Each asks first (100-continue), so
  // nothing is sent but heads.
  const std::string head = "POST /handoff HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(16 * kMiB) + "\r\n\r\n";
  std::vector<int> statuses, fds;
  for (const char* from : {"fd00:77:0:2::2", "fd00:77:0:2::3", "fd00:77:0:2::4", "fd00:77:0:2::5", "fd00:77:0:2::6",
                           "fd00:77:0:1::2", "fd00:77:0:1::3"}) {
    const int fd = connectIPv6(from, "fd00:77:0:1::1");
    ASSERT_GE(fd, 0) << from;
    fds.push_back(fd);
    statuses.push_back(statusAfterHead(fd, head));
  }
  EXPECT_EQ(statuses, (std::vector<int>{100, 100, 100, 100, 503, 100, 100}));
  for (const int fd : fds) ::close(fd);
  answersPingAtOnce();
}

TEST_F(HostileNetwork, SlowAndSilentConnectionsDoNotKeepANewHandOffWaiting) {
  std::vector<std::unique_ptr<RawClient>> attackers;
  // 130 connections from one address, each with a head begun and never
  // ended; 130 more from nine addresses that send nothing.
  for (int i = 0; i < 130; ++i) {
    attackers.push_back(std::make_unique<RawClient>(47892, "127.0.0.1", "127.0.0.2"));
    attackers.back()->send("POST /handoff HTTP/1.1\r\nHost: x\r\nContent-");
  }
  for (int i = 0; i < 130; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i % 9);
    attackers.push_back(std::make_unique<RawClient>(47892, "127.0.0.1", from.c_str()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them reached the server
  const auto started = std::chrono::steady_clock::now();
  RawClient page(47892);
  page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:47892\r\n\r\n");
  EXPECT_EQ(statusOf(page.receiveUntil("</html>")), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  answersPingAtOnce();
}

TEST_F(HostileNetwork, TakenIdsCostTheSameWhateverTheirLength) {
  // A captured envelope that opens (kind "none": nothing is printed), sent
  // again under twenty different 50 MiB ids.
  const std::string sealed = test::sealEnvelopes(key, {{"short", "none", "x"}})[0];
  const std::string idMember = R"("id": "short")";
  const std::size_t at = sealed.find(idMember);
  ASSERT_NE(at, std::string::npos) << sealed;
  const std::string prefix = sealed.substr(0, at) + R"("id": ")";
  const std::string rest = sealed.substr(at + idMember.size() - 1);
  std::string body = prefix + std::string(50 * kMiB, 'i') + rest;
  std::size_t before = 0;
  for (int i = 0; i < 20; ++i) {
    if (i == 4) before = statusBytes(program->pid(), "VmRSS");  // allocator pools warmed
    body[prefix.size()] = static_cast<char>('a' + i);            // another id
    RawClient client(47892);
    client.send(lengthHead(body.size()));
    client.send(body);
    EXPECT_EQ(test::bodyOf(client.receiveUntil(R"({"ok":true})")), R"({"ok":true})");
  }
  // Sixteen more ids of 50 MiB each, and the program holds no more than it
  // did after four.
  const std::size_t after = statusBytes(program->pid(), "VmRSS");
  EXPECT_LT(after, before + 8 * kMiB + kToolSlack) << "before " << before << ", after " << after;
  answersPingAtOnce();
}

// Attacks, each on a task of its own, until the end of the scope; all are
// told to stop at once.
class Attackers {
 public:
  ~Attackers() {
    for (auto& task : tasks_) task.request_stop();
  }
  void add(std::function<void(std::stop_token)> attack) { tasks_.emplace_back(std::move(attack)); }

 private:
  std::vector<std::jthread> tasks_;
};

// One upload declared at `declared` bytes and sent `perTick` bytes every
// 100 ms for as long as it runs; when it is cut, it comes again.
std::function<void(std::stop_token)> steadyUpload(std::string from, std::string to, std::size_t declared,
                                                  std::size_t perTick) {
  return [=](std::stop_token stop) {
    while (!stop.stop_requested()) {
      RawClient client(47892, to.c_str(), from.c_str());
      if (!client.send(lengthHead(declared) + R"({"kind":"photo","ciphertextB64":")")) return;
      while (!stop.stop_requested() && client.send(std::string(perTick, 'A'))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!client.receive(std::chrono::milliseconds(0)).empty() || client.closedByPeer()) break;  // cut
      }
    }
  };
}

TEST_F(HostileNetwork, FourAddressesUploadingAboveAnyFloorCannotHoldTheBudgetFromThePhone) {
  addAddresses({"10.78.0.1", "10.78.0.2", "10.78.0.11", "10.78.0.12", "10.78.0.13", "10.78.0.14"});
  const Holding before = holding();
  {
    // Each declares the largest body, its host's whole share, and sends
    // 24 KiB/s: the four hold the whole budget, and would for 45 minutes.
    Attackers attackers;
    for (const char* from : {"10.78.0.11", "10.78.0.12", "10.78.0.13", "10.78.0.14"}) {
      attackers.add(steadyUpload(from, "10.78.0.1", 64 * kMiB, 2458));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // long enough to be judged
    phoneGetsThrough("10.78.0.2", "10.78.0.1", 8);
  }
  backToIdle(before);
  answersPingAtOnce();
}

TEST_F(HostileNetwork, NeighboursOnThePhonesNetworkCannotTakeItsShare) {
  // The program, the phone and a neighbour with eight addresses, all in one
  // IPv6 /64; the neighbour opens sixteen uploads from each address (128 in
  // all, more than the network's slots) that send a byte every 2 s.
  std::vector<std::string> addresses{"fd00:78::1", "fd00:78::2"};
  for (int i = 0; i < 8; ++i) addresses.push_back("fd00:78::66:" + std::to_string(i));
  addAddresses(addresses);
  const Holding before = holding();
  {
    Attackers attackers;
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 16; ++j) {
        attackers.add([from = addresses[2 + i]](std::stop_token stop) {
          RawClient client(47892, "fd00:78::1", from.c_str());
          client.send(lengthHead(1 * kMiB) + "{");
          while (!stop.stop_requested()) {
            for (int tick = 0; tick < 20 && !stop.stop_requested(); ++tick) {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!client.send(" ")) return;
          }
        });
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    phoneGetsThrough("fd00:78::2", "fd00:78::1", 8);
  }
  backToIdle(before);
  answersPingAtOnce();
}

TEST_F(HostileNetwork, ReadersThatDoNotReadTheirPipelinedRepliesAreCutForThePhone) {
  std::vector<std::string> addresses{"10.78.0.1", "10.78.0.2"};
  for (int i = 0; i < 8; ++i) addresses.push_back("10.78.1." + std::to_string(10 + i));
  addAddresses(addresses);
  // Sockets' send buffers as small as a slow link keeps them in flight, so
  // that an unread reply stalls its writer as it would on the network.
  std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 16384";
  const Holding before = holding();
  {
    // Eight addresses fill the network's 120 slots, each connection with ten
    // requests at once whose redirects echo a long query, read by a socket
    // of a few kilobytes that is never read.
    std::string request = "GET /a/../b?" + std::string(7000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", ten;
    for (int i = 0; i < 10; ++i) ten += request;
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < 120; ++i) {
      readers.push_back(std::make_unique<RawClient>(47892, "10.78.0.1", addresses[2 + i % 8].c_str(), 4096));
      readers.back()->send(ten);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    phoneGetsThrough("10.78.0.2", "10.78.0.1", 8);
  }
  backToIdle(before);
  answersPingAtOnce();
}

}  // namespace
}  // namespace wickerlane
