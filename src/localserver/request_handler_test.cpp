/*
 * Tests the request handler one request at a time, with no socket. Each case builds a
 * `ServerRequest` in memory and passes it to `handleRequest` with a body state, the TCP ends and a
 * `RequestContext`. The context's delivery callback counts hand-offs from `kLocalSource`, and its
 * account lookup returns the case's `PeerAccount`. The tests then check the status, the reply
 * body, the Location field and how many deliveries were made, plus keep-alive, HEAD and a context
 * with no delivery callback.
 */
#include "localserver/request_handler.h"

#include <gtest/gtest.h>

namespace wickerlane {
namespace {

namespace http = boost::beast::http;

// Builds an IPv4 `PeerAddress` from its four octets in order, so `peer(127, 0, 0, 1)` is the usual
// loopback.
platform::PeerAddress peer(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t v4[4] = {a, b, c, d};
  return platform::PeerAddress::fromIPv4(v4);
}

// A connection from `from` to the server's loopback address.
platform::TcpEnds endsFrom(const platform::PeerAddress& from) {
  return {{peer(127, 0, 0, 1), 47892}, {from, 50000}};
}

using platform::PeerAccount;

// A case that leaves out `location` or `replyBody` expects no Location field or an empty body, and
// `account` defaults to the server's own account.
struct Case {
  http::verb method;
  std::string_view target;
  std::string_view host;
  platform::PeerAddress from;
  std::string_view body;  // "-" for none
  int status;
  std::string_view location = "";
  std::string_view replyBody = "";
  PeerAccount account = PeerAccount::own;  // whose program the peer is, as the system says
};

// Routing, the page's Host and peer checks, redirects and the hand-off, one
// request at a time and without a socket.
TEST(RequestHandler, AnswersEachRequestByItsRouteHostAndPeer) {
  const auto loopback = peer(127, 0, 0, 1), otherLoopback = peer(127, 9, 9, 9), lan = peer(192, 168, 1, 20);
  // Only the last of its 16 bytes is set to 1, making the IPv6 loopback ::1 when the rest are
  // zero; it pairs with Host "[::1]:47892".
  platform::PeerAddress ipv6Loopback;
  ipv6Loopback.bytes[15] = 1;
  // A long target is refused rather than echoed in a redirect; one at the
  // bound is still redirected.
  const std::string longTarget = "/a/../b?" + std::string(kMaxTargetBytes - 7, 'q');
  // The prefix "/a/../b?" is 8 bytes, so `longTarget` is kMaxTargetBytes + 1 long and gets 414.
  // This target is exactly kMaxTargetBytes long and is still normalised and redirected.
  const std::string boundTarget = "/a/../b?" + std::string(kMaxTargetBytes - 8, 'q');
  // Removing "/a/.." leaves "/b?" plus the same query, 5 bytes shorter than `boundTarget`.
  const std::string boundLocation = "/b?" + std::string(kMaxTargetBytes - 8, 'q');
  // The 9-byte "/handoff?" prefix puts this target over the bound, and a hand-off POST is refused
  // 414 as well.
  const std::string longHandoff = "/handoff?" + std::string(kMaxTargetBytes, 'q');
  const Case cases[] = {
      {http::verb::get, longTarget, "x", lan, "-", 414, "", "request target too long\n"},
      {http::verb::post, longHandoff, "", lan, "{}", 414, "", "request target too long\n"},
      {http::verb::get, boundTarget, "x", lan, "-", 301, boundLocation},
      {http::verb::get, "/", "127.0.0.1:47892", loopback, "-", 200, "", "PAGE"},
      {http::verb::get, "/any/path?x=1", "localhost", otherLoopback, "-", 200, "", "PAGE"},
      {http::verb::get, "/", "[::1]:47892", ipv6Loopback, "-", 200, "", "PAGE"},
      {http::verb::get, "/", "LOCALHOST:47892", loopback, "-", 200, "", "PAGE"},
      {http::verb::get, "/", "127.0.0.1:8080", loopback, "-", 403},
      {http::verb::get, "/", "evil.example", loopback, "-", 403},
      {http::verb::get, "/", "127.0.0.1:", loopback, "-", 403},
      {http::verb::get, "/", "", loopback, "-", 403},
      {http::verb::get, "/", "127.0.0.1:47892", lan, "-", 403},
      // Another account of the computer, on the same loopback, or one the
      // system cannot name: a line, and nothing of the record.
      {http::verb::get, "/", "127.0.0.1:47892", loopback, "-", 403, "",
       "This page is shown only to the account that runs Wickerlane.\n", PeerAccount::other},
      {http::verb::get, "/", "[::1]:47892", ipv6Loopback, "-", 403, "",
       "This page is shown only to the account that runs Wickerlane.\n", PeerAccount::unknown},
      {http::verb::post, "/handoff", "", loopback, "{}", 200, "", R"({"ok":true})", PeerAccount::other},
      {http::verb::get, "/a/../handoff", "x", lan, "-", 301, "/handoff"},
      {http::verb::get, "//x/./y?q=1", "x", lan, "-", 301, "/x/y?q=1"},
      {http::verb::get, "/%zz", "x", lan, "-", 400, "", "malformed request\n"},
      {http::verb::get, "*", "x", lan, "-", 400, "", "malformed request\n"},
      {http::verb::post, "/handoff", "", lan, "{}", 200, "", R"({"ok":true})"},
      {http::verb::put, "/handoff?x=1", "", lan, "null", 200, "", R"({"ok":true})"},
      {http::verb::post, "/handoff", "", lan, "[]", 400, "", "bad request\n"},
      {http::verb::post, "/handoff", "", lan, R"({"id":"a"} {})", 400, "", "bad request\n"},
      {http::verb::get, "/handoff", "", lan, "-", 400, "", "bad request\n"},
      {http::verb::post, "/handoff/", "", lan, "{}", 403},
      {http::verb::post, "/HANDOFF", "", lan, "{}", 403},
  };
  for (const auto& c : cases) {
    int delivered = 0;
    // Counts only deliveries that come from `kLocalSource`, so the check at the end also confirms
    // the source tag.
    RequestContext context{[&](std::string_view source, WireEnvelope) { delivered += source == kLocalSource; },
                           "PAGE", 47892, [&](const platform::TcpEnds& ends) {
                             EXPECT_EQ(ends.peer.address, c.from);
                             // Returns the case's account, which the page route uses to refuse
                             // other accounts or unknown ones.
                             return c.account;
                           }};
    // The 11 is HTTP/1.1.
    ServerRequest request{c.method, c.target, 11};
    // An empty `host` leaves the Host field out entirely, so the "" cases test a request with no
    // Host at all.
    if (!c.host.empty()) request.set(http::field::host, c.host);
    BodyState body = BodyState::None;
    if (c.body != "-") {
      request.body().write(c.body);
      body = BodyState::Whole;
    }
    const Reply reply = handleRequest(std::move(request), body, endsFrom(c.from), context);
    const std::string label = std::string(c.target) + " Host " + std::string(c.host);
    EXPECT_EQ(reply.response.result_int(), c.status) << label;
    EXPECT_EQ(reply.response.body(), c.replyBody) << label;
    EXPECT_EQ(std::string_view(reply.response[http::field::location]), c.location) << label;
    // Exactly one delivery is expected for a 200 on a "/handoff" target, for example the PUT to
    // "/handoff?x=1" with body "null". None is expected for a page GET or for any refused request.
    EXPECT_EQ(delivered, c.status == 200 && c.target.starts_with("/handoff") ? 1 : 0) << label;
    // Every 400 reply must also carry nosniff, so the browser does not guess a type for the error
    // text.
    if (c.status == 400) {
      EXPECT_EQ(reply.response["X-Content-Type-Options"], "nosniff") << label;
    }
  }
}

// A Cut or Unread body means the connection is not kept alive: the rest of that body would still
// be in the byte stream ahead of any next request.
TEST(RequestHandler, KeepsTheConnectionOnlyWhenTheBodyWasReadWhole) {
  RequestContext context{[](std::string_view, WireEnvelope) {}, "PAGE", 47892,
                         [](const platform::TcpEnds&) { return PeerAccount::own; }};
  const struct {
    BodyState body;
    bool keepAlive;
  } cases[] = {{BodyState::None, true}, {BodyState::Whole, true}, {BodyState::Cut, false}, {BodyState::Unread, false}};
  for (const auto& c : cases) {
    ServerRequest request{http::verb::post, "/handoff", 11};
    request.body().write("{}");
    EXPECT_EQ(handleRequest(std::move(request), c.body, {}, context).keepAlive, c.keepAlive);
  }
  // HEAD is answered like GET, and the Host field has no port, which the page route accepts.
  ServerRequest head{http::verb::head, "/", 11};
  head.set(http::field::host, "127.0.0.1");
  const Reply reply = handleRequest(std::move(head), BodyState::None, endsFrom(peer(127, 0, 0, 1)), context);
  EXPECT_TRUE(reply.headOnly);
  EXPECT_EQ(reply.response.body(), "PAGE");  // its length goes out, the body does not
}

TEST(RequestHandler, APageOfItsOwnServesThePageAndNoHandoff) {
  // With an empty delivery callback there is no hand-off route, so the handler answers 404 instead
  // of delivering. The page is still served, and its Host must match port 40001.
  RequestContext pageOnly{{}, "PAGE", 40001, [](const platform::TcpEnds&) { return PeerAccount::own; }};
  ServerRequest handoff{http::verb::post, "/handoff", 11};
  handoff.body().write("{}");
  EXPECT_EQ(handleRequest(std::move(handoff), BodyState::Whole, endsFrom(peer(127, 0, 0, 1)), pageOnly)
                .response.result_int(),
            404);
  ServerRequest page{http::verb::get, "/", 11};
  page.set(http::field::host, "127.0.0.1:40001");
  EXPECT_EQ(handleRequest(std::move(page), BodyState::None, endsFrom(peer(127, 0, 0, 1)), pageOnly).response.body(),
            "PAGE");
}

}  // namespace
}  // namespace wickerlane
