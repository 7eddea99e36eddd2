// The local server in-process on an ephemeral port, through curl and raw
// sockets.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "localserver/local_server.h"
#include "tests/raw_http.h"
#include "tests/sealing.h"
#include "tests/concurrent_test.h"

namespace wickerlane {
namespace {

using test::bodyOf;
using test::RawClient;
using test::runCapturing;
using test::statusOf;

// Records every envelope handed on; can be made to take its time.
class RecordingHandler {
 public:
  HandleEnvelope function() {
    return [this](std::string_view source, WireEnvelope e) {
      if (const int ms = delayMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::lock_guard lock(mutex_);
      sources_.emplace_back(source);
      envelopes_.push_back(std::move(e));
    };
  }
  std::vector<WireEnvelope> envelopes() {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }
  std::vector<std::string> sources() {
    std::lock_guard lock(mutex_);
    return sources_;
  }
  std::atomic<int> delayMs{0};

 private:
  std::mutex mutex_;
  std::vector<WireEnvelope> envelopes_;
  std::vector<std::string> sources_;
};

constexpr std::string_view kPage = "<html>PAGE</html>";

class LocalServerTest : public ::testing::Test {
 protected:
  void startServer(ServerLimits limits = {}) {
    server = std::make_unique<LocalServer>(platform::TcpListener::listenOnLoopback(0).value(),
                                           LocalRoutes{handler.function(), [] { return std::string(kPage); }}, limits);
    server->start();
    port = server->port();
  }
  void SetUp() override { startServer(); }

  std::string exchange(std::string_view request) {
    RawClient client(port);
    client.send(request);
    return client.receive();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\n" + host() + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--path-as-is", "-o", "-", "-w", "|%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCapturing(argv);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

  RecordingHandler handler;
  std::unique_ptr<LocalServer> server;
  std::uint16_t port = 0;
};

CONCURRENT_TEST_F(LocalServerTest, HandoffAnswersByWhetherTheBodyDecodes) {
  struct Case {
    std::string_view body;
    int status;
    std::string_view reply;
  };
  const Case cases[] = {
      {"", 400, "bad request\n"},
      {"{}", 200, R"({"ok":true})"},
      {"null", 200, R"({"ok":true})"},
      {" {\"id\":\"a\",\"kind\":\"text\"} \n", 200, R"({"ok":true})"},
      {"[]", 400, "bad request\n"},
      {"\"text\"", 400, "bad request\n"},
      {R"({"id":"a"} {"id":"b"})", 400, "bad request\n"},
      {R"({"id":"a")", 400, "bad request\n"},
      {R"({"id":1})", 400, "bad request\n"},
      {R"({"createdAtMs":1.5})", 400, "bad request\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = exchange(post("/handoff", c.body));
    EXPECT_EQ(statusOf(reply), c.status) << c.body;
    EXPECT_EQ(bodyOf(reply), c.reply) << c.body;
    EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << c.body;
    if (c.status == 400) {
      EXPECT_NE(reply.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
  }
  const auto got = handler.envelopes();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].ID, "a");
  EXPECT_EQ(handler.sources(), (std::vector<std::string>{"LOCAL", "LOCAL", "LOCAL"}));
}

CONCURRENT_TEST_F(LocalServerTest, RoutesExactlyAndRedirectsNonCanonicalPaths) {
  // Through curl: any method reaches /handoff; the query is not the path.
  EXPECT_EQ(curl({"-X", "PUT", "-d", "{}", url("/handoff")}), "{\"ok\":true}|200");
  EXPECT_EQ(curl({"-d", "{}", url("/handoff?x=1")}), "{\"ok\":true}|200");
  EXPECT_EQ(curl({url("/handoff")}), "bad request\n|400");
  EXPECT_EQ(curl({"-d", "{}", url("/handoff/")}), std::string(kPage) + "|200");
  EXPECT_EQ(curl({url("/favicon.ico")}), std::string(kPage) + "|200");
  EXPECT_EQ(curl({url("/hand%6Fff")}), "bad request\n|400");  // escapes decode before routing
  EXPECT_EQ(handler.envelopes().size(), 2u);

  struct Case {
    std::string_view target;
    std::string_view location;
  };
  const Case redirects[] = {
      {"/a/../handoff", "/handoff"},      {"//handoff", "/handoff"},      {"/./handoff?x=1&y", "/handoff?x=1&y"},
      {"/handoff/.", "/handoff"},         {"/a//b/", "/a/b/"},            {"/..", "/"},
      {"/a/%2e%2e/b", "/b"},              {"/x/../a%20b", "/a%20b"},
  };
  for (const auto& r : redirects) {
    const std::string reply = exchange(post(r.target, "{}"));
    EXPECT_EQ(statusOf(reply), 301) << r.target;
    EXPECT_NE(reply.find("Location: " + std::string(r.location) + "\r\n"), std::string::npos) << r.target << reply;
  }
  EXPECT_EQ(handler.envelopes().size(), 2u);  // no handler ran for a redirect
  EXPECT_EQ(statusOf(exchange(post("/%zz", "{}"))), 400);
}

CONCURRENT_TEST_F(LocalServerTest, ServesThePageOnlyToTheLoopbackPageItself) {
  const std::string p = std::to_string(port);
  const std::pair<std::string, int> cases[] = {
      {"127.0.0.1:" + p, 200}, {"127.0.0.1", 200},          {"LOCALHOST:" + p, 200}, {"localhost", 200},
      {"[::1]:" + p, 200},     {"[::1]", 200},              {"evil.example:" + p, 403}, {"evil.example", 403},
      {"127.0.0.1:1", 403},    {"127.0.0.1:", 403},         {"localhost.:" + p, 403}, {"127.0.0.2:" + p, 403},
      {"[::1]x", 403},
  };
  for (const auto& [hostHeader, status] : cases) {
    const std::string reply = exchange("GET / HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(reply), status) << hostHeader;
    if (status == 200) {
      EXPECT_EQ(bodyOf(reply), kPage);
      EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(reply.find("Cache-Control: no-store\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(bodyOf(reply), "") << hostHeader;
    }
  }
  EXPECT_EQ(statusOf(exchange("GET / HTTP/1.0\r\n\r\n")), 403);  // no Host at all
  // The host in doubt: two Host fields; the absolute form's authority is the
  // one judged, whatever the Host field says.
  const std::pair<std::string, int> requests[] = {
      {"GET / HTTP/1.1\r\n" + host() + "Host: evil.example\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n" + host(), 400},
      {"GET http://evil.example/ HTTP/1.1\r\n" + host(), 403},
      {"GET http://evil.example HTTP/1.1\r\n" + host(), 403},
      {"GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\nHost: evil.example\r\n", 200},
      {"GET HTTP://LOCALHOST/x?y HTTP/1.1\r\nHost: evil.example\r\n", 200},
  };
  for (const auto& [request, status] : requests) {
    EXPECT_EQ(statusOf(exchange(request + "Connection: close\r\n\r\n")), status) << request;
  }

  const std::string head = exchange("HEAD /any HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
  EXPECT_EQ(statusOf(head), 200);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kPage.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(head), "");
}

CONCURRENT_TEST_F(LocalServerTest, KeepsAliveAndAnswersPipelinedRequestsInOrder) {
  RawClient client(port);
  const std::string h = host();
  client.send("POST /handoff HTTP/1.1\r\n" + h + "Content-Length: 11\r\n\r\n{\"id\":\"p1\"}" +
              "GET / HTTP/1.1\r\n" + h + "\r\n" +
              "POST /handoff HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"id\"\r\n6\r\n:\"p2\"}\r\n0\r\n\r\n" +
              "POST /handoff HTTP/1.1\r\n" + h + "Content-Length: 2\r\nConnection: close\r\n\r\n[]");
  const std::string replies = client.receive();
  EXPECT_TRUE(client.closedByPeer());
  const auto first = replies.find("{\"ok\":true}");
  const auto page = replies.find(std::string(kPage));
  const auto second = replies.find("{\"ok\":true}", first + 1);
  const auto bad = replies.find("bad request\n");
  EXPECT_TRUE(first < page && page < second && second < bad && bad != std::string::npos) << replies;
  const auto got = handler.envelopes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "p1");
  EXPECT_EQ(got[1].ID, "p2");
}

CONCURRENT_TEST_F(LocalServerTest, AnswersAFewPipelinedRequestsAheadOfTheirRepliesThenEnds) {
  // Twelve requests at once: the first and eight behind it are answered,
  // then the connection ends.
  RawClient client(port);
  std::string requests;
  for (int i = 0; i < 12; ++i) requests += "GET /x/../y HTTP/1.1\r\n" + host() + "\r\n";
  client.send(requests);
  const std::string replies = client.receive();
  EXPECT_TRUE(client.closedByPeer());
  std::size_t answered = 0;
  for (auto at = replies.find("HTTP/1.1 301"); at != std::string::npos; at = replies.find("HTTP/1.1 301", at + 1)) {
    ++answered;
  }
  EXPECT_EQ(answered, 9u) << replies;
}

CONCURRENT_TEST_F(LocalServerTest, AnswersExpectContinueBeforeTheBody) {
  RawClient client(port);
  client.send("POST /handoff HTTP/1.1\r\n" + host() + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.receiveUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("{}");
  EXPECT_EQ(statusOf(client.receiveUntil("{\"ok\":true}")), 200);
  // curl waits for the 100 too.
  EXPECT_EQ(curl({"-H", "Expect: 100-continue", "-d", "{}", url("/handoff")}), "{\"ok\":true}|200");
}

CONCURRENT_TEST_F(LocalServerTest, RefusesOversizedAndMalformedRequestsAndKeepsServing) {
  const std::string bigHead = "GET / HTTP/1.1\r\n" + host() + "X-Big: " + std::string(1'060'000, 'a') + "\r\n\r\n";
  const std::string tooBig = exchange(bigHead);
  EXPECT_EQ(statusOf(tooBig), 431);
  EXPECT_NE(tooBig.find("X-Content-Type-Options: nosniff"), std::string::npos);
  // Just inside the head limit is served (in fields of at most 64 KiB each).
  std::string fitting = "GET / HTTP/1.1\r\n" + host() + "Connection: close\r\n";
  for (int i = 0; i < 16; ++i) fitting += "X-Big-" + std::to_string(i) + ": " + std::string(65'000, 'a') + "\r\n";
  fitting += "\r\n";
  ASSERT_GT(fitting.size(), 1'040'000u);
  EXPECT_EQ(statusOf(exchange(fitting)), 200);
  const std::string oneLongField = "GET / HTTP/1.1\r\n" + host() + "X-Big: " + std::string(70'000, 'a') + "\r\n\r\n";
  EXPECT_EQ(statusOf(exchange(oneLongField)), 431);

  RawClient huge(port);
  huge.send("POST /handoff HTTP/1.1\r\n" + host() + "Content-Length: 70000000\r\n\r\n{\"id\":");
  const std::string refused = huge.receive();
  EXPECT_EQ(statusOf(refused), 413);
  EXPECT_EQ(bodyOf(refused), "request body too large\n");

  // A field line folded onto the next (obs-fold) is refused, in a first
  // request or in one that came pipelined behind another.
  const std::string folded = "GET / HTTP/1.1\r\n" + host() + "X-Folded: a\r\n b\r\n\r\n";
  const std::string foldedTab = "POST /handoff HTTP/1.1\r\n" + host() + "X-Folded: a\r\n\tb\r\nContent-Length: 2\r\n\r\n{}";
  for (const std::string& request : {folded, foldedTab, "GET / HTTP/1.1\r\n" + host() + "\r\n" + folded}) {
    RawClient client(port);
    client.send(request);
    const std::string replies = client.receiveUntil("malformed request\n", 1, std::chrono::seconds(5));
    EXPECT_NE(replies.find("400 Bad Request"), std::string::npos) << request;
  }

  for (std::string_view garbage : {"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                                   "POST /handoff HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    RawClient client(port);
    client.send(garbage);
    EXPECT_EQ(statusOf(client.receive()), 400) << garbage;
    EXPECT_TRUE(client.closedByPeer()) << garbage;
  }
  EXPECT_TRUE(handler.envelopes().empty());
  EXPECT_EQ(curl({"-d", "{}", url("/handoff")}), "{\"ok\":true}|200");
  // Bytes shaped like a folded line in a body are the body's.
  EXPECT_EQ(statusOf(exchange("POST /handoff HTTP/1.1\r\n" + host() +
                              "Content-Length: 7\r\nConnection: close\r\n\r\n{\r\n \r\n}")),
            200);
}

CONCURRENT_TEST_F(LocalServerTest, ChunkedBodiesOverTheLimitAreRefused) {
  server.reset();
  ServerLimits limits;
  limits.maxBodyBytes = 1000;
  startServer(limits);
  RawClient client(port);
  client.send("POST /handoff HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n400\r\n" +
              std::string(1024, ' ') + "\r\n");
  EXPECT_EQ(statusOf(client.receive()), 413);
  EXPECT_EQ(curl({"-d", "{}", url("/handoff")}), "{\"ok\":true}|200");
}

CONCURRENT_TEST_F(LocalServerTest, PeersThatVanishMidRequestOrMidReplyLeaveNoTrace) {
  {
    RawClient client(port);
    client.send("POST /handoff HTTP/1.1\r\n" + host() + "Content-Length: 1000\r\n\r\n{\"id\":\"cut");
  }  // closed mid-body
  {
    RawClient client(port);
    client.send("GET / HTTP/1.1\r\n" + host() + "\r\n");
  }  // closed before reading the reply
  {
    // A complete envelope whose declared length is longer than what came is
    // decoded as far as it came.
    RawClient client(port);
    client.send("POST /handoff HTTP/1.1\r\n" + host() + "Content-Length: 100\r\n\r\n{\"id\":\"whole\"}");
    client.shutdownWrite();
    EXPECT_EQ(statusOf(client.receive()), 200);
  }
  EXPECT_EQ(curl({"-d", "{\"id\":\"next\"}", url("/handoff")}), "{\"ok\":true}|200");
  const auto got = handler.envelopes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "whole");
}

CONCURRENT_TEST_F(LocalServerTest, ClosesIdleConnectionsButNeverASlowUploadThatKeepsSending) {
  server.reset();
  ServerLimits limits;
  limits.idleTimeout = std::chrono::milliseconds(300);
  startServer(limits);

  RawClient idle(port);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.receive(std::chrono::seconds(5)), "");
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));

  RawClient slow(port);
  const std::string request = post("/handoff", "{\"id\":\"slow\"}");
  for (const char c : request) {  // one byte every 12 ms (50 ms for a short one): more than a second in all
    slow.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(request.size() > 40 ? 12 : 50));
  }
  EXPECT_EQ(statusOf(slow.receive()), 200);

  // The handler's own time is never limited.
  handler.delayMs = 800;
  EXPECT_EQ(curl({"-d", "{}", url("/handoff")}), "{\"ok\":true}|200");
}

CONCURRENT_TEST_F(LocalServerTest, ServesAtMostTheBoundAtOnceAndWaitingConnectionsMakeRoom) {
  server.reset();
  ServerLimits limits;
  limits.maxConnections = 4;
  startServer(limits);
  // A request whose body the server waits for (it said so).
  const std::string begun = "POST /handoff HTTP/1.1\r\n" + host() +
                            "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n";
  // Four connections in the middle of a request: a fifth waits in the
  // backlog until one of them ends.
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<RawClient>(port));
    holders.back()->send(begun);
    EXPECT_EQ(statusOf(holders.back()->receiveUntil("\r\n\r\n")), 100);
  }
  RawClient waiting(port);
  ASSERT_TRUE(waiting.connected());  // accepted by the system, not yet served
  waiting.send(post("/handoff", "{}"));
  EXPECT_EQ(waiting.receive(std::chrono::milliseconds(300)), "");
  holders.front()->close();
  EXPECT_EQ(statusOf(waiting.receive()), 200);

  // Connections that wait for their next request (or were never used) make
  // room for a new one at once; the busy ones are left alone.
  holders.clear();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    idle.back()->send("GET / HTTP/1.1\r\n" + host() + "\r\n");
    EXPECT_EQ(statusOf(idle.back()->receiveUntil(std::string(kPage))), 200);
  }
  idle.push_back(std::make_unique<RawClient>(port));  // silent
  RawClient busy(port);
  busy.send(begun);
  EXPECT_EQ(statusOf(busy.receiveUntil("\r\n\r\n")), 100);
  busy.send("{");
  for (int i = 0; i < 3; ++i) {
    RawClient next(port);
    next.send(post("/handoff", "{}"));
    EXPECT_EQ(statusOf(next.receiveUntil("{\"ok\":true}", 1, std::chrono::milliseconds(1000))), 200) << i;
  }
  busy.send("}");
  EXPECT_EQ(statusOf(busy.receiveUntil("{\"ok\":true}")), 200);
}

CONCURRENT_TEST_F(LocalServerTest, MakingRoomNeverClosesAConnectionWhoseRequestHasArrived) {
  server.reset();
  ServerLimits limits;
  limits.maxConnections = 2;
  startServer(limits);
  // Both slots held by connections that never sent a byte; then two
  // hand-offs whose requests are in their sockets before they are accepted.
  // Room is made by closing the silent ones, never a hand-off that came.
  int answered = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    RawClient silent1(port, "127.0.0.1", "127.0.0.2"), silent2(port, "127.0.0.1", "127.0.0.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // both taken
    // Each request is sent as soon as its connection stands, before the
    // next one connects: it is in its socket when room is made for the next.
    const std::string request = post("/handoff", "{}");
    RawClient first(port, "127.0.0.1", "127.0.0.3");
    first.send(request);
    RawClient second(port, "127.0.0.1", "127.0.0.4");
    second.send(request);
    answered += statusOf(first.receiveUntil("{\"ok\":true}", 1, std::chrono::seconds(2))) == 200;
    answered += statusOf(second.receiveUntil("{\"ok\":true}", 1, std::chrono::seconds(2))) == 200;
  }
  EXPECT_EQ(answered, 2 * kRounds);
}

CONCURRENT_TEST_F(LocalServerTest, OnePeerGetsAtMostItsBoundOfTheSlots) {
  server.reset();
  ServerLimits limits;
  limits.maxConnections = 8;
  limits.maxConnectionsPerPeer = 3;
  startServer(limits);
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(std::make_unique<RawClient>(port, "127.0.0.1", "127.0.0.2"));
    flood.back()->send("GET / HTTP/1.1\r\n");  // a head begun, never ended
  }
  // Beyond its bound the peer's new connections are closed at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int closed = 0;
  for (auto& c : flood) closed += c->receive(std::chrono::milliseconds(20)).empty() && c->closedByPeer() ? 1 : 0;
  EXPECT_EQ(closed, 9);
  // Another address is served at once.
  RawClient other(port, "127.0.0.1", "127.0.0.3");
  other.send(post("/handoff", "{}"));
  EXPECT_EQ(statusOf(other.receiveUntil("{\"ok\":true}", 1, std::chrono::milliseconds(1000))), 200);
}

CONCURRENT_TEST_F(LocalServerTest, AHeadMustBeWholeWithinItsDeadlineHoweverItTrickles) {
  server.reset();
  ServerLimits limits;
  limits.maxConnections = 4;
  limits.maxConnectionsPerPeer = 2;
  limits.headDeadline = std::chrono::milliseconds(300);
  startServer(limits);
  // Every slot held by heads that trickle in from two addresses, a byte
  // every 20 ms: never idle, never done.
  std::atomic<bool> stop{false};
  std::vector<std::string> replies(4);
  {
    std::vector<std::jthread> tricklers;
    for (int i = 0; i < 4; ++i) {
      tricklers.emplace_back([&, i] {
        RawClient client(port, "127.0.0.1", i < 2 ? "127.0.0.2" : "127.0.0.3");
        const std::string head = "POST /handoff HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(1000, 'p');
        for (std::size_t at = 0; at < head.size() && !stop; ++at) {
          if (!client.send(head.substr(at, 1))) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (at % 8 == 7 && !(replies[i] = client.receive(std::chrono::milliseconds(1))).empty()) break;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A new hand-off from a third address is served once the first head's
    // time is up.
    const auto started = std::chrono::steady_clock::now();
    RawClient next(port, "127.0.0.1", "127.0.0.4");
    next.send(post("/handoff", "{}"));
    EXPECT_EQ(statusOf(next.receiveUntil("{\"ok\":true}")), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop = true;
  }
  for (const auto& reply : replies) EXPECT_EQ(statusOf(reply), 408) << reply;
}

CONCURRENT_TEST_F(LocalServerTest, AfterARefusalTheDrainIsBoundedHoweverThePeerKeepsSending) {
  server.reset();
  ServerLimits limits;
  limits.maxConnections = 4;
  limits.maxConnectionsPerPeer = 2;
  limits.headDeadline = std::chrono::milliseconds(200);
  limits.drainTime = std::chrono::milliseconds(300);
  startServer(limits);
  // Every slot held by heads that trickle, a byte every 20 ms, and go on
  // trickling after their 408: what is read after a refusal is dropped.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> tricklers;
    for (int i = 0; i < 4; ++i) {
      tricklers.emplace_back([&, i] {
        RawClient client(port, "127.0.0.1", i < 2 ? "127.0.0.2" : "127.0.0.3");
        client.send("POST /handoff HTTP/1.1\r\nHost: x\r\nX-Padding: ");
        bool counted = false;
        while (!stop && client.send("p")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (!counted && statusOf(client.receive(std::chrono::milliseconds(1))) == 408) {
            counted = true;
            ++refused;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    RawClient next(port, "127.0.0.1", "127.0.0.4");
    next.send(post("/handoff", "{}"));
    EXPECT_EQ(statusOf(next.receiveUntil("{\"ok\":true}", 1, std::chrono::seconds(5))), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    stop = true;
  }
  EXPECT_GE(refused.load(), 1);
}

CONCURRENT_TEST_F(LocalServerTest, BodiesBeyondTheBudgetAreToldToComeBackBeforeTheyAreRead) {
  server.reset();
  ServerLimits limits;
  limits.bodyBudgetBytes = 1000;
  startServer(limits);
  // 800 bytes of the budget taken by a body that the server waits for.
  RawClient holder(port);
  holder.send("POST /handoff HTTP/1.1\r\n" + host() + "Content-Length: 800\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(statusOf(holder.receiveUntil("\r\n\r\n")), 100);

  const std::string declared = "POST /handoff HTTP/1.1\r\n" + host() + "Content-Length: 300\r\n\r\n";
  const std::string chunked = "POST /handoff HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n12c\r\n";
  for (const std::string& head : {declared, chunked}) {
    RawClient late(port);
    late.send(head);  // the head alone: the answer comes before the body
    const std::string reply = late.receive(std::chrono::milliseconds(1000));
    EXPECT_EQ(statusOf(reply), 503) << reply;
    EXPECT_NE(reply.find("\r\nRetry-After: 2\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(late.closedByPeer());
  }
  // Within the budget, and once the budget is given back, bodies are read.
  EXPECT_EQ(statusOf(exchange(post("/handoff", "{" + std::string(98, ' ') + "}"))), 200);
  holder.send("{}" + std::string(798, ' '));
  EXPECT_EQ(statusOf(holder.receiveUntil("{\"ok\":true}")), 200);
  EXPECT_EQ(statusOf(exchange(post("/handoff", "{" + std::string(298, ' ') + "}"))), 200);
}

CONCURRENT_TEST_F(LocalServerTest, OneHostHoldsAtMostItsShareOfTheBudget) {
  server.reset();
  ServerLimits limits;
  limits.bodyBudgetBytes = 1000;
  limits.bodyBudgetPerHostBytes = 400;
  startServer(limits);
  const std::string begun = "POST /handoff HTTP/1.1\r\n" + host() + "Content-Length: 300\r\nExpect: 100-continue\r\n\r\n";
  RawClient holder(port, "127.0.0.1", "127.0.0.2");
  holder.send(begun);
  EXPECT_EQ(statusOf(holder.receiveUntil("\r\n\r\n")), 100);
  // The same host's second body would pass its share: told to come back.
  RawClient again(port, "127.0.0.1", "127.0.0.2");
  again.send(begun);
  const std::string reply = again.receive(std::chrono::milliseconds(1000));
  EXPECT_EQ(statusOf(reply), 503) << reply;
  // Another host's fits in the budget that is left.
  RawClient other(port, "127.0.0.1", "127.0.0.3");
  other.send(begun);
  EXPECT_EQ(statusOf(other.receiveUntil("\r\n\r\n")), 100);
  for (RawClient* c : {&holder, &other}) {
    c->send("{}" + std::string(298, ' '));
    EXPECT_EQ(statusOf(c->receiveUntil("{\"ok\":true}")), 200);
  }
}

TEST(PeerAddresses, AHostIsAnIPv4AddressOrAnIPv6Slash64) {
  auto v6 = [](std::initializer_list<int> b) {
    platform::PeerAddress a;
    std::size_t i = 0;
    for (int x : b) a.bytes[i++] = static_cast<std::uint8_t>(x);
    return a;
  };
  const std::uint8_t one[4] = {192, 168, 1, 7}, two[4] = {192, 168, 1, 8};
  EXPECT_EQ(platform::PeerAddress::fromIPv4(one).host(), platform::PeerAddress::fromIPv4(one));
  EXPECT_NE(platform::PeerAddress::fromIPv4(one).host(), platform::PeerAddress::fromIPv4(two).host());
  const auto a = v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xaa, 0, 0, 0, 0, 0, 0, 1});
  const auto b = v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xbb, 0xcc, 0, 0, 0, 0, 0, 9});
  const auto c = v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 3, 0xaa, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(a.host(), b.host());
  EXPECT_NE(a.host(), c.host());
}

CONCURRENT_TEST_F(LocalServerTest, ALargeBodyWhoseSealedTextCannotBeBase64IsNotReadToItsEnd) {
  // 8 MiB declared; the reply comes once the first bytes show it broken.
  const std::size_t length = 8u << 20;
  RawClient forger(port);
  forger.send("POST /handoff HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(length) +
              "\r\n\r\n{\"id\":\"f\",\"ciphertextB64\":\"QUJD!" + std::string(60'000, 'A'));
  const std::string reply = forger.receive(std::chrono::milliseconds(1000));
  EXPECT_EQ(statusOf(reply), 400) << reply;
  EXPECT_EQ(bodyOf(reply), "bad request\n");
  EXPECT_TRUE(handler.envelopes().empty());
  // Sealed text that is base64 is read whole, whatever it opens to.
  const std::string fine = "{\"id\":\"g\",\"ciphertextB64\":\"" + std::string(200'000, 'A') + "\"}";
  EXPECT_EQ(statusOf(exchange(post("/handoff", fine))), 200);
}

int countEntries(const char* folder) {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

CONCURRENT_TEST_F(LocalServerTest, LeaksNoThreadOrDescriptorOverThousandsOfConnections) {
  // Warm up, then compare.
  for (int i = 0; i < 50; ++i) exchange(post("/handoff", "{}"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int fds = countEntries("/proc/self/fd"), threads = countEntries("/proc/self/task");
  for (int i = 0; i < 3000; ++i) {
    RawClient client(port);
    if (i % 3 == 0) {
      client.send(post("/handoff", "{}"));
      client.receive();
    } else if (i % 3 == 1) {
      client.send("GET / HTTP/1.1\r\n" + host() + "\r\n");  // dropped before the reply is read
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(countEntries("/proc/self/fd"), fds + 2);
  EXPECT_LE(countEntries("/proc/self/task"), threads + 2);
  EXPECT_EQ(curl({"-d", "{}", url("/handoff")}), "{\"ok\":true}|200");
}

}  // namespace
}  // namespace wickerlane

namespace wickerlane {
namespace {

// The server in a network namespace of this test's own (where the test may
// make one: as root), with addresses of a private network on its loopback
// interface, so that the test can be peers that are not loopback.
constexpr const char* kServer = "10.77.0.1";

class NetworkPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own here";
    runCapturing({"/usr/sbin/ip", "link", "set", "lo", "up"});
    for (int i = 1; i <= 9; ++i) {
      runCapturing({"/usr/sbin/ip", "addr", "add", "10.77.0." + std::to_string(i) + "/32", "dev", "lo"});
    }
  }
  void startServer(ServerLimits limits) {
    server = std::make_unique<LocalServer>(platform::TcpListener::listenOnAllAddresses(0).value(),
                                           LocalRoutes{handler.function(), [] { return std::string(kPage); }}, limits);
    server->start();
    port = server->port();
  }
  std::string head(std::size_t length, std::string_view extra = "") const {
    return "POST /handoff HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }
  // A hand-off from `from`, and how long its answer took.
  std::pair<int, std::chrono::milliseconds> handOff(const char* from, const char* to = kServer,
                                                    std::size_t bodyBytes = 2) {
    const auto started = std::chrono::steady_clock::now();
    RawClient client(port, to, from);
    client.send(head(bodyBytes, "Connection: close\r\n") + "{" + std::string(bodyBytes - 2, ' ') + "}");
    const int status = statusOf(client.receiveUntil("{\"ok\":true}", 1, std::chrono::seconds(5)));
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
  }
  RecordingHandler handler;
  std::unique_ptr<LocalServer> server;
  std::uint16_t port = 0;
};

CONCURRENT_TEST_F(NetworkPeers, LoopbackKeepsItsSlotsWhenTheNetworkHoldsAllTheOthers) {
  ServerLimits limits;
  limits.maxConnections = 6;
  limits.loopbackSlots = 2;
  startServer(limits);
  // Six from the network ask, for bodies the server would wait for: four
  // get the network's slots, two wait for one.
  std::vector<std::unique_ptr<RawClient>> holders;
  int served = 0;
  for (int i = 0; i < 6; ++i) {
    holders.push_back(std::make_unique<RawClient>(port, kServer, i < 3 ? "10.77.0.2" : "10.77.0.3"));
    holders.back()->send(head(2, "Expect: 100-continue\r\n"));
    served += statusOf(holders.back()->receiveUntil("\r\n\r\n", 1, std::chrono::milliseconds(300))) == 100;
  }
  EXPECT_EQ(served, 4);
  // The page and a hand-off from this computer do not wait.
  const auto [status, took] = handOff("127.0.0.1", "127.0.0.1");
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  // As network slots come free, the waiting ones are served.
  for (auto& holder : holders) holder->send("{}");
  // (The two that waited read "100 Continue" first.)
  for (auto& holder : holders) {
    const std::string got = holder->receiveUntil("{\"ok\":true}", 1, std::chrono::seconds(3));
    EXPECT_NE(got.find("\r\n\r\n{\"ok\":true}"), std::string::npos) << got;
    holder->close();
  }
}

// Bodies that trickle, a byte every 100 ms (10 bytes/s), judged after 200 ms
// over windows of 500 ms; one that would end within a second is let finish.
ServerLimits tricklingLimits() {
  ServerLimits limits;
  limits.maxConnections = 3;
  limits.loopbackSlots = 0;
  limits.finishWithin = std::chrono::seconds(1);
  limits.progressJudgedAfter = std::chrono::milliseconds(200);
  limits.progressWindow = std::chrono::milliseconds(500);
  return limits;
}

class Trickler {
 public:
  Trickler(std::uint16_t port, const char* from, std::string head, std::size_t bytesPerTick)
      : thread_([=, this] {
          RawClient client(port, kServer, from);
          client.send(head);
          while (!stop_ && client.send(std::string(bytesPerTick, ' '))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string got = client.receive(std::chrono::milliseconds(1));
            if (!got.empty()) {
              std::lock_guard lock(mutex_);
              reply_ = got;
              return;
            }
          }
        }) {}
  ~Trickler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string reply() {
    std::lock_guard lock(mutex_);
    return reply_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string reply_;
  std::jthread thread_;
};

CONCURRENT_TEST_F(NetworkPeers, TheUploadThatWouldTakeLongestIsCutOnlyWhenItsSlotIsNeeded) {
  startServer(tricklingLimits());
  auto slow1 = std::make_unique<Trickler>(port, "10.77.0.2", head(100000), 1);
  auto slow2 = std::make_unique<Trickler>(port, "10.77.0.3", head(100000), 1);
  // Fast enough: 300 bytes every 100 ms.
  auto fast = std::make_unique<Trickler>(port, "10.77.0.4", head(10'000'000), 300);
  // Nobody else waits: nobody is cut, however slow.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(slow1->reply() + slow2->reply() + fast->reply(), "");
  // A hand-off from another host is served at once, in the room of one
  // trickler, which is told why.
  const auto [status, took] = handOff("10.77.0.5");
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string cut = slow1->reply() + slow2->reply();
  EXPECT_EQ(statusOf(cut), 408) << cut;
  EXPECT_EQ(fast->reply(), "");
}

CONCURRENT_TEST_F(NetworkPeers, ABodyWithoutBudgetFirstCutsTheUploadThatWouldTakeLongest) {
  ServerLimits limits = tricklingLimits();
  limits.maxConnections = 8;
  limits.bodyBudgetBytes = 1000;
  limits.bodyBudgetPerHostBytes = 1000;
  startServer(limits);
  Trickler slow(port, "10.77.0.2", head(900), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto [status, took] = handOff("10.77.0.3", kServer, 300);  // 900 + 300: over the budget
  EXPECT_EQ(status, 200);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(statusOf(slow.reply()), 408) << slow.reply();
}

}  // namespace
}  // namespace wickerlane
