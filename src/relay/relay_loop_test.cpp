/*
 * Tests the relay's requests and passes against a scripted transport. Tests check the exact URLs,
 * methods, headers and bodies sent. They check how identity-service answers are accepted or
 * refused. They check the order of deliveries, deletes and waits within one pass. Waits are
 * recorded as events instead of slept.
 */
#include "relay/relay_loop.h"

#include <gtest/gtest.h>

#include "tests/scripted_transport.h"

namespace wickerlane {
namespace {

using test::ScriptedStream;
using test::ScriptedTransport;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The default database URL ends in two slashes; the expected URLs below show them trimmed.
PairingConfig record(std::string rtdbUrl = "https://db.example//") {
  return {1, "pair-1", "mac-1", "Desk", "", std::move(rtdbUrl), "API-KEY"};
}

TEST(RelayRequests, SendsExactlyTheFourRequests) {
  ScriptedTransport transport;
  RelayRequests requests(transport, "https://id.example");
  // The transport's default sign-in answer carries idToken "T" and localId "U".
  const auto session = requests.signInAnonymously("API-KEY").value();
  EXPECT_EQ(session.idToken, "T");
  EXPECT_EQ(session.localId, "U");
  ASSERT_TRUE(requests.registerMember(session, record()).has_value());
  ASSERT_TRUE(requests.openInboxStream(session, record("https://db.example")).has_value());
  // The id mixes a slash, a space, the unreserved "~._-", a percent sign and two non-ASCII bytes.
  // Only the unreserved characters survive as they are; for example "/" becomes %2F, " " becomes
  // %20 and "%" becomes %25.
  requests.deleteInboxMessage(session, "a/b c~d.e_f-%\xc3\xa9", record());

  ASSERT_EQ(transport.sent.size(), 4u);
  const auto& signIn = transport.sent[0].request;
  EXPECT_EQ(signIn.method, "POST");
  EXPECT_EQ(signIn.url, "https://id.example/v1/accounts:signUp?key=API-KEY");
  EXPECT_EQ(signIn.body, R"({"returnSecureToken":true})");
  EXPECT_EQ(signIn.headers, (Headers{{"Content-Type", "application/json"}}));
  const auto& member = transport.sent[1].request;
  EXPECT_EQ(member.method, "PUT");
  EXPECT_EQ(member.url, "https://db.example/pairs/pair-1/members/U.json?auth=T");
  EXPECT_EQ(member.body, "true");
  EXPECT_EQ(member.headers, (Headers{{"Content-Type", "application/json"}}));
  // The member reply's body is not asked for.
  EXPECT_FALSE(transport.sent[1].readBody);
  const auto& stream = transport.sent[2].request;
  EXPECT_EQ(stream.method, "GET");
  EXPECT_EQ(stream.url, "https://db.example/pairs/pair-1/inbox/mac.json?auth=T");
  EXPECT_EQ(stream.headers, (Headers{{"Accept", "text/event-stream"}}));
  EXPECT_FALSE(stream.body.has_value());
  const auto& del = transport.sent[3].request;
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.url, "https://db.example/pairs/pair-1/inbox/mac/a%2Fb%20c~d.e_f-%25%C3%A9.json?auth=T");
  EXPECT_TRUE(del.headers.empty());
  EXPECT_FALSE(del.body.has_value());

  // Every trailing slash goes, and an empty URL stays empty.
  EXPECT_EQ(databaseBase("https://x///"), "https://x");
  EXPECT_EQ(databaseBase(""), "");
}

// Token and id values carrying "&", "=", "#", "?", spaces, "+" or "../" stay inside their query
// value or path segment.
TEST(RelayRequests, ValuesFromTheIdentityServiceAreEncodedWhereTheyGo) {
  struct Case {
    authSession session;
    std::string member, stream, deletion;
  };
  const Case cases[] = {
      {{"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.", "aZ09-_.~"},
       "/pairs/pair-1/members/aZ09-_.~.json?auth=eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.",
       "/pairs/pair-1/inbox/mac.json?auth=eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.",
       "/pairs/pair-1/inbox/mac/m.json?auth=eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0."},
      {{"tok&print=silent", "../../../victim-pair/members/evil"},
       "/pairs/pair-1/members/..%2F..%2F..%2Fvictim-pair%2Fmembers%2Fevil.json?auth=tok%26print%3Dsilent",
       "/pairs/pair-1/inbox/mac.json?auth=tok%26print%3Dsilent",
       "/pairs/pair-1/inbox/mac/m.json?auth=tok%26print%3Dsilent"},
      {{"tok#frag +/=?", "a?b#c d"},
       "/pairs/pair-1/members/a%3Fb%23c%20d.json?auth=tok%23frag%20%2B%2F%3D%3F",
       "/pairs/pair-1/inbox/mac.json?auth=tok%23frag%20%2B%2F%3D%3F",
       "/pairs/pair-1/inbox/mac/m.json?auth=tok%23frag%20%2B%2F%3D%3F"},
  };
  for (const auto& c : cases) {
    // A fresh transport per case keeps `sent` at exactly the three requests of that case.
    ScriptedTransport transport;
    RelayRequests requests(transport, "https://id.example");
    ASSERT_TRUE(requests.registerMember(c.session, record()).has_value());
    ASSERT_TRUE(requests.openInboxStream(c.session, record()).has_value());
    requests.deleteInboxMessage(c.session, "m", record());
    ASSERT_EQ(transport.sent.size(), 3u);
    EXPECT_EQ(transport.sent[0].request.url, "https://db.example" + c.member);
    EXPECT_EQ(transport.sent[1].request.url, "https://db.example" + c.stream);
    EXPECT_EQ(transport.sent[2].request.url, "https://db.example" + c.deletion);
  }
}

TEST(RelayRequests, SignInSucceedsOnlyWithAReadableAnswer) {
  struct Case {
    Result<HttpResponse> answer;
    std::string_view error;  // empty: success
  };
  const Case cases[] = {
      {HttpResponse{299, R"({"idToken":"T","localId":"U"})"}, ""},
      {HttpResponse{200, R"({"kind":"x","idToken":"T","localId":"U","refreshToken":"r","expiresIn":"3600"} junk)"}, ""},
      {HttpResponse{200, R"({"IDTOKEN":"T","localid":"U"})"}, ""},
      {HttpResponse{300, R"({"idToken":"T","localId":"U"})"}, "firebase auth status 300"},
      {HttpResponse{400, R"({"error":{"code":400}})"}, "firebase auth status 400"},
      {HttpResponse{200, ""}, "json"},
      {HttpResponse{200, "<html>"}, "json"},
      {HttpResponse{200, R"({"idToken":1,"localId":"U"})"}, "json"},
      {HttpResponse{200, R"({"idToken":"T"})"}, "firebase auth: no idToken or localId"},
      {HttpResponse{200, R"({"idToken":"T","localId":null})"}, "firebase auth: no idToken or localId"},
      {HttpResponse{200, R"({"idToken":"","localId":"U"})"}, "firebase auth: no idToken or localId"},
      {HttpResponse{200, "[]"}, "json"},
      {fail("Couldn't connect to server"), "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    ScriptedTransport transport;
    transport.answer = [&](const HttpRequest&) { return c.answer; };
    RelayRequests requests(transport, "https://id.example");
    auto session = requests.signInAnonymously("K");
    if (c.error.empty()) {
      EXPECT_TRUE(session.has_value()) << session.error().message;
    } else {
      ASSERT_FALSE(session.has_value());
      // A prefix match, since the message may carry more detail after it.
      EXPECT_TRUE(session.error().message.starts_with(c.error)) << session.error().message;
    }
  }
}

// A relay pass against scripted answers, with a clock that never waits.
struct Pass {
  ScriptedTransport transport;
  RelayRequests requests{transport, "https://id.example"};
  // Holds waits as "wait N", deliveries as "SOURCE id" and deletes as their last URL segment.
  std::vector<std::string> events;  // deliveries, deletes and waits, in order
  // A fixed "now" that the envelopes' timestamps are set against.
  std::int64_t now = 1'700'000'000'000;
  RelayClock clock{[this] { return now; },
                   [this](std::chrono::milliseconds d) { events.push_back("wait " + std::to_string(d.count())); }};
  HandleEnvelope handle = [this](std::string_view source, WireEnvelope e) {
    events.push_back(std::string(source) + " " + e.ID);
  };
  Pass() {
    auto answer = transport.answer;
    // Wraps whatever default answer the transport has, so DELETEs are logged and still answered.
    transport.answer = [this, answer](const HttpRequest& r) {
      if (r.method == "DELETE") events.push_back("delete " + r.url.substr(r.url.rfind('/') + 1));
      return answer(r);
    };
  }
  void streamLines(std::string body) {
    // The whole body arrives as a single chunk from one scripted stream.
    transport.stream = [body](const HttpRequest&) -> Result<std::unique_ptr<ByteStream>> {
      return std::unique_ptr<ByteStream>(new ScriptedStream({body}));
    };
  }
  void run() { runRelayPass(requests, record(), handle, clock); }
};

std::string envelope(std::string_view id, std::int64_t createdAtMs) {
  // Builds a text envelope as one compact JSON object, with its id and creation time in
  // milliseconds.
  return R"({"id":")" + std::string(id) + R"(","kind":"text","createdAtMs":)" + std::to_string(createdAtMs) + "}";
}

TEST(RelayPass, DeliversFreshEnvelopesAndDeletesEveryOneReadAfterItsHandler) {
  Pass pass;
  const std::int64_t now = pass.now;
  // Exactly 600,000 ms old is still fresh and 600,001 ms is stale. A creation time far in the
  // future is delivered, and 0 is not. A null entry is neither delivered nor deleted. A keep-alive
  // and a put whose data is null produce nothing.
  pass.streamLines("event: put\ndata: {\"path\":\"/\",\"data\":{\"k1\":" + envelope("fresh", now - 600'000) +
                   ",\"k2\":" + envelope("stale", now - 600'001) + ",\"k3\":" + envelope("future", now + 9'999'999) +
                   ",\"k4\":" + envelope("unset", 0) + ",\"k5\":null}}\n\n" +
                   "event: keep-alive\ndata: null\n\n" +
                   "event: put\ndata: {\"path\":\"/k6\",\"data\":" + envelope("live", now) + "}\n" +
                   "event: put\ndata: {\"path\":\"/k6\",\"data\":null}\n");
  pass.run();
  EXPECT_EQ(pass.events, (std::vector<std::string>{
                             "RELAY fresh", "delete fresh.json?auth=T", "delete stale.json?auth=T", "RELAY future",
                             "delete future.json?auth=T", "delete unset.json?auth=T", "RELAY live",
                             "delete live.json?auth=T", "wait 3000"}));
}

TEST(RelayPass, WaitsFiveSecondsAfterAFailedSignInOrOpeningAndThreeAfterAStream) {
  {
    Pass pass;
    // Every request gets status 500, so the sign-in fails and no further request is sent.
    pass.transport.answer = [](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{500, "{}"}; };
    pass.run();
    EXPECT_EQ(pass.events, std::vector<std::string>{"wait 5000"});
    EXPECT_EQ(pass.transport.sent.size(), 1u);
  }
  {
    Pass pass;
    // The sign-in and member requests succeed; only the stream opening fails, which makes three
    // requests.
    pass.transport.stream = [](const HttpRequest&) -> Result<std::unique_ptr<ByteStream>> { return fail("refused"); };
    pass.run();
    EXPECT_EQ(pass.events, std::vector<std::string>{"wait 5000"});
    EXPECT_EQ(pass.transport.sent.size(), 3u);  // the member request went out all the same
  }
  {
    Pass pass;  // a refused membership is not noticed
    auto answer = pass.transport.answer;
    // The member PUT gets no response at all, yet the pass continues as usual.
    pass.transport.answer = [answer](const HttpRequest& r) -> Result<HttpResponse> {
      if (r.method == "PUT") return fail("no response");
      return answer(r);
    };
    pass.streamLines("event: put\ndata: {\"path\":\"/k\",\"data\":" + envelope("x", pass.now) + "}\n");
    pass.run();
    EXPECT_EQ(pass.events, (std::vector<std::string>{"RELAY x", "delete x.json?auth=T", "wait 3000"}));
  }
  {
    Pass pass;  // an error status is read like a stream: nothing in it
    pass.transport.stream = [](const HttpRequest&) -> Result<std::unique_ptr<ByteStream>> {
      // A 401 with an error body still opens; its text holds no event, so nothing is handled and
      // the pass waits 3 s.
      return std::unique_ptr<ByteStream>(new ScriptedStream({"{\"error\":\"Permission denied\"}"}, false, 401));
    };
    pass.run();
    EXPECT_EQ(pass.events, std::vector<std::string>{"wait 3000"});
  }
}

TEST(RelayPass, ReadsTheNextLineOnlyAfterTheEnvelopesOfThisOneWereHandledAndDeleted) {
  Pass pass;
  const std::string first = "event: put\ndata: {\"path\":\"/a\",\"data\":" + envelope("a", pass.now) + "}\n";
  const std::string second = "data: {\"path\":\"/b\",\"data\":" + envelope("b", pass.now) + "}\n";
  auto* stream = new ScriptedStream({first, second});
  // Logs each read of the stream. The expected order shows a line's envelopes handled and deleted
  // before the next read.
  stream->onRead = [&] { pass.events.push_back("read"); };
  pass.transport.stream = [stream](const HttpRequest&) -> Result<std::unique_ptr<ByteStream>> {
    return std::unique_ptr<ByteStream>(stream);
  };
  pass.run();
  EXPECT_EQ(pass.events, (std::vector<std::string>{"read", "RELAY a", "delete a.json?auth=T", "read", "RELAY b",
                                                   "delete b.json?auth=T", "wait 3000"}));
}

TEST(RelayPass, WithoutARelayDatabaseNoRequestGoesOut) {
  for (const std::string url : {"", "   ", "ftp://db.example", "file:///etc/passwd", "db.example", "http://",
                                "javascript:alert(1)"}) {
    Pass pass;
    runRelayPass(pass.requests, record(url), pass.handle, pass.clock);
    EXPECT_TRUE(pass.transport.sent.empty()) << url;  // not even the sign-in
    // 86,400,000 ms is the 24-hour kWaitWithoutDatabase.
    EXPECT_EQ(pass.events, std::vector<std::string>{"wait 86400000"}) << url;
  }
  EXPECT_TRUE(hasRelayDatabase("https://db.example"));
  EXPECT_TRUE(hasRelayDatabase("HTTP://127.0.0.1:9000/"));
}

}  // namespace
}  // namespace wickerlane
