// Faults from every side: streams cut at every byte, slow and idle peers
// beyond the connection bound, and the same items arriving from both sources
// at once under load.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "tests/firebase_standin.h"
#include "localserver/local_server.h"
#include "tests/raw_http.h"
#include "tests/recording_desktop.h"
#include "relay/curl_transport.h"
#include "relay/relay_loop.h"
#include "tests/scripted_transport.h"
#include "tests/concurrent_test.h"

namespace wickerlane {
namespace {

using test::RawClient;
using test::ScriptedStream;
using test::ScriptedTransport;
using test::statusOf;

PairingConfig record(std::string rtdbUrl) { return {1, "pair-f", "mac-f", "Desk", "", std::move(rtdbUrl), "K"}; }

CONCURRENT_TEST(Faults, AStreamCutAtEveryByteDeliversExactlyWhatArrivedWhole) {
  const std::string memberA = R"({"id":"a","createdAtMs":9000000000000})";
  const std::string memberB = R"({"id":"b","createdAtMs":9000000000000})";
  const std::string root = R"(data: {"path":"/","data":{"a":)" + memberA + R"(,"b":)" + memberB + "}}";
  const std::string live = R"(data: {"path":"/c","data":{"id":"c","createdAtMs":9000000000000}})";
  const std::string script = "event: put\n" + root + "\n\nevent: keep-alive\ndata: null\n\nevent: put\n" + live + "\n";
  for (std::size_t cut = 0; cut <= script.size(); ++cut) {
    ScriptedTransport transport;
    const std::string prefix = script.substr(0, cut);
    transport.stream = [&](const HttpRequest&) -> Result<std::unique_ptr<ByteStream>> {
      return std::unique_ptr<ByteStream>(new ScriptedStream({prefix}, true));
    };
    RelayRequests requests(transport, "https://id");
    std::vector<std::string> events;
    RelayClock clock{[] { return std::int64_t{1'700'000'000'000}; },
                     [&](std::chrono::milliseconds d) { events.push_back("wait " + std::to_string(d.count())); }};
    runRelayPass(requests, record("https://db"), [&](std::string_view, WireEnvelope e) { events.push_back(e.ID); },
                 clock);
    // A member of the root listing counts once it arrived whole; an event's
    // single envelope once its line's LF arrived (the connection was lost,
    // so a line cut short never counts).
    std::vector<std::string> expected;
    const std::size_t aEnd = script.find(memberA) + memberA.size();
    const std::size_t bEnd = script.find(memberB) + memberB.size();
    const std::size_t liveEnd = script.find(live) + live.size();
    if (cut >= aEnd) expected.push_back("a");
    if (cut >= bEnd) expected.push_back("b");
    if (cut > liveEnd) expected.push_back("c");
    expected.push_back("wait 3000");
    EXPECT_EQ(events, expected) << "cut at " << cut;
    // Every delivered envelope was deleted, and nothing else.
    std::size_t deletes = 0;
    for (const auto& s : transport.sent) deletes += s.request.method == "DELETE";
    EXPECT_EQ(deletes, expected.size() - 1) << "cut at " << cut;
  }
}

// Counts every text put on the clipboard.
class CountingDesktop final : public DesktopActions {
 public:
  Result<void> copyTextWindows(std::string_view text) override {
    std::lock_guard lock(mutex_);
    ++counts_[std::string(text)];
    return {};
  }
  Result<void> copyImageWindows(const std::filesystem::path&) override { return {}; }
  bool openBrowser(std::string_view) override { return true; }
  std::map<std::string, int> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

CONCURRENT_TEST(Faults, TheStandInCuttingStreamsMidEventNeverDeliversTwiceOrLosesTheEntry) {
  const Bytes key = test::testKey(6);
  test::FirebaseStandIn standIn;
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  standIn.addEntries({"only"}, test::sealEnvelopes(key, {{"only", "text", "the only one", "", "", nowMs}}));
  const auto transport = makeCurlTransport(test::fakeEnvironment({}));
  RelayRequests requests(*transport, standIn.identityUrl());
  test::TempDir downloads;
  CountingDesktop desktop;
  test::RecordingConsole console;
  DeliveryHandler handler(key, downloads.path(), desktop, console.sink());
  int handedOver = 0;
  RelayClock clock{[&] { return nowMs; }, [](std::chrono::milliseconds) {}};
  // The root listing is a few hundred bytes: cut it everywhere on the way.
  for (int cut = 0; cut < 400; cut += 23) standIn.scriptStream("{\"cut_after_bytes\":" + std::to_string(cut) + "}");
  standIn.scriptStream(R"({"close_after":2,"max_seconds":10})");
  for (int pass = 0; pass < 20 && !standIn.inbox().empty(); ++pass) {
    runRelayPass(requests, record(standIn.url()), [&](std::string_view source, WireEnvelope e) {
      ++handedOver;
      handler.handleEnvelope(source, std::move(e));
    }, clock);
  }
  // The relay hands the entry over once, and the user gets it once.
  EXPECT_EQ(handedOver, 1);
  EXPECT_EQ(desktop.counts(), (std::map<std::string, int>{{"the only one", 1}}));
  EXPECT_EQ(console.lines().size(), 1u);
  EXPECT_TRUE(standIn.inbox().empty());
}

CONCURRENT_TEST(Faults, PeersThatStopMidBodyLoseTheirSlotsToTheIdleLimit) {
  std::atomic<int> handed{0};
  ServerLimits limits;
  limits.maxConnections = 8;
  limits.idleTimeout = std::chrono::milliseconds(400);
  LocalServer server(platform::TcpListener::listenOnLoopback(0).value(),
                     LocalRoutes{[&](std::string_view, WireEnvelope) { ++handed; }, [] { return std::string("P"); }},
                     limits);
  server.start();
  // Every slot held by an upload that stops a few bytes in and stays open:
  // no other rule (the head's deadline, making room by closing a waiting
  // connection) frees such a slot.
  std::vector<std::unique_ptr<RawClient>> attackers;
  for (int i = 0; i < 8; ++i) {
    attackers.push_back(std::make_unique<RawClient>(server.port()));
    attackers.back()->send("POST /handoff HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"id\":");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all taken in
  const auto before = std::chrono::steady_clock::now();
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() - before < std::chrono::seconds(3)) {
    RawClient client(server.port());
    client.send("POST /handoff HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    status = statusOf(client.receive(std::chrono::milliseconds(300)));
  }
  EXPECT_EQ(status, 200);
  EXPECT_GE(handed.load(), 1);  // probes sent while every slot was held may be served later
  // Each stalled upload was given up: its body, cut short, is a bad request,
  // and the connection is closed.
  for (auto& attacker : attackers) {
    EXPECT_EQ(statusOf(attacker->receive(std::chrono::milliseconds(500))), 400);
    EXPECT_TRUE(attacker->closedByPeer());
  }
}

CONCURRENT_TEST(Faults, ExactlyOnceWhenTheSameItemsComeFromBothSourcesUnderLoad) {
  constexpr int kIds = 2'000, kPosts = 10'000, kConnections = 16;
  const Bytes key = test::testKey(5);
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::vector<test::SealItem> items;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "item-" + std::to_string(i);
    items.push_back({id, "text", id, "", "", nowMs});
  }
  const auto sealed = test::sealEnvelopes(key, items);

  test::FirebaseStandIn standIn;
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(item.id);
  standIn.addEntries(keys, sealed);
  // The listing, then one notice per delete: the stream ends once all went.
  standIn.scriptStream("{\"close_after\":" + std::to_string(kIds + 1) + ",\"max_seconds\":120}");

  test::TempDir downloads;
  CountingDesktop desktop;
  test::RecordingConsole console;
  DeliveryHandler handler(key, downloads.path(), desktop, console.sink());
  LocalServer server(platform::TcpListener::listenOnLoopback(0).value(),
                     LocalRoutes{handler.asFunction(), [] { return std::string("P"); }});
  server.start();

  std::atomic<int> ok{0};
  std::vector<std::jthread> posters;
  for (int c = 0; c < kConnections; ++c) {
    posters.emplace_back([&, c] {
      RawClient client(server.port());
      for (int n = c; n < kPosts; n += kConnections) {
        const std::string& body = sealed[static_cast<std::size_t>(n % kIds)];
        client.send("POST /handoff HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
        if (statusOf(client.receiveUntil("{\"ok\":true}")) == 200) ++ok;
      }
    });
  }
  {
    const auto transport = makeCurlTransport(test::fakeEnvironment({}));
    RelayRequests requests(*transport, standIn.identityUrl());
    RelayClock clock{[&] { return nowMs; }, [](std::chrono::milliseconds) {}};
    runRelayPass(requests, record(standIn.url()), handler.asFunction(), clock);
  }
  posters.clear();

  EXPECT_EQ(ok.load(), kPosts);
  const auto counts = desktop.counts();
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kIds));
  for (const auto& [id, count] : counts) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(console.lines().size(), static_cast<std::size_t>(kIds));
  EXPECT_TRUE(standIn.inbox().empty());
}

}  // namespace
}  // namespace wickerlane
