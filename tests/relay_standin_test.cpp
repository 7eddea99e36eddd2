// The relay client through libcurl against the local stand-in of the two
// cloud services, speaking their REST and event-stream forms.
#include <gtest/gtest.h>

#include <thread>

#include "tests/firebase_standin.h"
#include "platform/tcp.h"
#include "relay/curl_transport.h"
#include "relay/relay_loop.h"
#include "tests/concurrent_test.h"

namespace wickerlane {
namespace {

using test::FirebaseStandIn;

class RelayStandIn : public ::testing::Test {
 protected:
  PairingConfig record() const { return {1, "pair-1", "mac-1", "Desk", "", standIn.url() + "/", "API-KEY"}; }
  void pass() { runRelayPass(requests, record(), handle, clock); }
  std::string envelope(std::string_view id, std::int64_t createdAtMs) const {
    return R"({"id":")" + std::string(id) + R"(","kind":"text","createdAtMs":)" + std::to_string(createdAtMs) + "}";
  }
  std::vector<std::string> methodsAndPaths() {
    std::vector<std::string> out;
    for (const auto& entry : standIn.log()) {
      const auto& o = entry.as_object();
      out.push_back(std::string(o.at("method").as_string()) + " " + std::string(o.at("path").as_string()));
    }
    return out;
  }

  FirebaseStandIn standIn;
  std::unique_ptr<HttpTransport> transport = makeCurlTransport(test::fakeEnvironment({}));
  RelayRequests requests{*transport, standIn.identityUrl()};
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::vector<std::string> events;
  RelayClock clock{[this] { return now; },
                   [this](std::chrono::milliseconds d) { events.push_back("wait " + std::to_string(d.count())); }};
  HandleEnvelope handle = [this](std::string_view source, WireEnvelope e) {
    events.push_back(std::string(source) + " " + e.ID);
  };
};

CONCURRENT_TEST_F(RelayStandIn, DeliversPendingAndLiveEntriesAndDeletesThemWhileTheStreamStaysOpen) {
  standIn.addEntry("fresh", envelope("fresh", now - 1000));
  standIn.addEntry("stale", envelope("stale", now - 600'001));
  // The root listing, then the live entry, then three notices of deletes:
  // the stream only reaches its end if the deletes went out while it was open.
  standIn.scriptStream(R"({"close_after": 5, "max_seconds": 20})");
  std::jthread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    standIn.addEntry("live", envelope("live", now));
  });
  pass();
  writer.join();
  EXPECT_EQ(events, (std::vector<std::string>{"RELAY fresh", "RELAY live", "wait 3000"}));
  EXPECT_TRUE(standIn.inbox().empty());

  const auto log = standIn.log();
  std::vector<std::string> seen = methodsAndPaths();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "POST /identitytoolkit.googleapis.com/v1/accounts:signUp");
  EXPECT_TRUE(seen[1].starts_with("PUT /pairs/pair-1/members/"));
  EXPECT_EQ(seen[2], "GET /pairs/pair-1/inbox/mac.json");
  auto peer = [&](std::size_t i) { return log[i].as_object().at("peer").as_int64(); };
  auto header = [&](std::size_t i, const char* name) {
    const auto& headers = log[i].as_object().at("headers").as_object();
    return headers.contains(name) ? std::string(headers.at(name).as_string()) : std::string("<none>");
  };
  EXPECT_EQ(log[0].as_object().at("query").as_string(), "key=API-KEY");
  EXPECT_EQ(log[0].as_object().at("body").as_string(), R"({"returnSecureToken":true})");
  EXPECT_EQ(header(0, "content-type"), "application/json");
  EXPECT_EQ(log[1].as_object().at("body").as_string(), "true");
  EXPECT_EQ(header(2, "accept"), "text/event-stream");
  // One client: the member request reused the sign-in's connection, and the
  // deletes went out beside the open stream. (Their replies are not read, so
  // a delete's connection is reused only when its reply came whole at once.)
  EXPECT_EQ(peer(1), peer(0));
  for (std::size_t i = 3; i < 6; ++i) EXPECT_NE(peer(i), peer(2));
  std::vector<std::string> deletes(seen.begin() + 3, seen.end());
  std::sort(deletes.begin(), deletes.end());
  EXPECT_EQ(deletes, (std::vector<std::string>{"DELETE /pairs/pair-1/inbox/mac/fresh.json",
                                               "DELETE /pairs/pair-1/inbox/mac/live.json",
                                               "DELETE /pairs/pair-1/inbox/mac/stale.json"}));
}

TEST_F(RelayStandIn, HostileValuesFromTheIdentityServiceStayInTheirPlaceInTheUrls) {
  standIn.scriptSignIn(R"([{"status":200,"body":"{\"idToken\":\"tok&print=silent#frag\",\"localId\":\"../../../victim-pair/members/evil\"}"}])");
  standIn.acceptToken("tok&print=silent#frag");
  standIn.scriptStream(R"({"close_after": 1})");
  pass();
  const auto log = standIn.log();
  ASSERT_EQ(log.size(), 3u);
  auto sent = [&](std::size_t i) {
    const auto& o = log[i].as_object();
    return std::string(o.at("method").as_string()) + " " + std::string(o.at("path").as_string()) + "?" +
           std::string(o.at("query").as_string());
  };
  EXPECT_EQ(sent(1), "PUT /pairs/pair-1/members/..%2F..%2F..%2Fvictim-pair%2Fmembers%2Fevil.json?"
                     "auth=tok%26print%3Dsilent%23frag");
  EXPECT_EQ(sent(2), "GET /pairs/pair-1/inbox/mac.json?auth=tok%26print%3Dsilent%23frag");
}

TEST_F(RelayStandIn, AMemberReplyThatNeverEndsDoesNotHoldUpTheStream) {
  // 200, declaring 100 bytes, sending 4 and then nothing for a minute.
  standIn.scriptMember(R"({"declare_length": 100, "send": "null", "hold_seconds": 60})");
  standIn.scriptStream(R"({"close_after": 1})");
  const auto before = std::chrono::steady_clock::now();
  pass();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  const auto seen = methodsAndPaths();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "GET /pairs/pair-1/inbox/mac.json");
  EXPECT_EQ(events, (std::vector<std::string>{"wait 3000"}));
}

TEST_F(RelayStandIn, SignInFailuresWaitFiveSecondsAndAskNothingMore) {
  standIn.scriptSignIn(R"([{"status":400,"body":"{\"error\":{\"message\":\"ADMIN_ONLY_OPERATION\"}}"},
                           {"status":200,"body":"not json"},
                           {"status":200,"body":"{\"idToken\":\"x\"}"},
                           {"status":302,"body":""}])");
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_EQ(events, std::vector<std::string>(4, "wait 5000"));
  EXPECT_EQ(methodsAndPaths(), std::vector<std::string>(4, "POST /identitytoolkit.googleapis.com/v1/accounts:signUp"));
}

TEST_F(RelayStandIn, StreamTroubleEndsThePassAndTheNextPassSignsInAgain) {
  standIn.addEntry("a", envelope("a", now));
  const std::string scripts[] = {
      R"({"status":500,"body":"internal error"})",
      R"({"status":401,"body":"{\"error\":\"Permission denied\"}"})",
      R"({"raw":"event: cancel\ndata: null\n\nevent: auth_revoked\ndata: \"credential is no longer valid\"\n\n","close_after":1})",
      R"({"huge_line":10485760})",
      R"({"cut_after_bytes":30})",
  };
  for (const auto& script : scripts) standIn.scriptStream(script);
  for (std::size_t i = 0; i < std::size(scripts); ++i) pass();
  // Only the listing after "cancel" delivered (then deleted the entry).
  EXPECT_EQ(events, (std::vector<std::string>{"wait 3000", "wait 3000", "RELAY a", "wait 3000", "wait 3000",
                                              "wait 3000"}));
  const auto seen = methodsAndPaths();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /identitytoolkit.googleapis.com/v1/accounts:signUp"), 5);
}

TEST_F(RelayStandIn, RedirectsAreFollowedOnlyWhereTheRequestBelongs) {
  // A service of the user's on another port of this machine.
  FirebaseStandIn elsewhere;
  // The sign-in sent elsewhere: a failed request, and nothing reaches it.
  standIn.scriptSignIn(R"([{"status":307,"location":")" + elsewhere.identityUrl() +
                       R"(/v1/accounts:signUp?key=API-KEY"}])");
  pass();
  EXPECT_EQ(events, std::vector<std::string>{"wait 5000"});
  EXPECT_TRUE(elsewhere.log().empty());
  EXPECT_EQ(standIn.log().size(), 1u);

  // The stream sent on to another machine of the database (here its own
  // host, on another port): followed, and what it lists is delivered.
  events.clear();
  elsewhere.acceptToken("moved");
  elsewhere.addEntry("a", envelope("a", now));
  elsewhere.scriptStream(R"({"close_after":1})");
  standIn.scriptStream(R"({"status":307,"location":")" + elsewhere.url() + R"(/pairs/pair-1/inbox/mac.json?auth=moved"})");
  pass();
  EXPECT_EQ(events, (std::vector<std::string>{"RELAY a", "wait 3000"}));
  ASSERT_EQ(elsewhere.log().size(), 1u);
  EXPECT_EQ(elsewhere.log()[0].as_object().at("path").as_string(), "/pairs/pair-1/inbox/mac.json");
}

TEST_F(RelayStandIn, UnreachableServicesWaitFiveSeconds) {
  std::uint16_t closedPort;
  {
    auto listener = platform::TcpListener::listenOnLoopback(0).value();
    closedPort = listener.port();
  }
  RelayRequests offline(*transport, "http://127.0.0.1:" + std::to_string(closedPort));
  runRelayPass(offline, record(), handle, clock);
  PairingConfig noDatabase = record();
  noDatabase.RTDBUrl = "http://127.0.0.1:" + std::to_string(closedPort);
  runRelayPass(requests, noDatabase, handle, clock);
  EXPECT_EQ(events, std::vector<std::string>(2, "wait 5000"));
  // No database at all: nothing is asked of the identity service either.
  const std::size_t asked = standIn.log().size();
  noDatabase.RTDBUrl = "";
  runRelayPass(requests, noDatabase, handle, clock);
  EXPECT_EQ(events.back(), "wait 86400000");
  EXPECT_EQ(standIn.log().size(), asked);
}

}  // namespace
}  // namespace wickerlane
