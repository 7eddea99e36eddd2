#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/delivery_handler.h"
#include "platform/socket_owner.h"
#include "platform/tcp.h"

namespace wickerlane {

// Why a body was given up as it came: its sealed text cannot be base64.
inline boost::beast::error_code sealedTextBroken() {
  return boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence);
}

// A request body read straight into an envelope as it arrives: the body's
// text itself is never held, only the fields that the envelope keeps.
struct EnvelopeBody {
  using value_type = EnvelopeReader;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) body_ = EnvelopeReader(static_cast<std::size_t>(*length));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.write(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
        n += buffer.size();
      }
      // A sealed text that cannot be base64 cannot open: nothing more of
      // the body is read.
      ec = body_.sealedTextBroken() ? wickerlane::sealedTextBroken() : boost::beast::error_code();
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using ServerRequest = boost::beast::http::request<EnvelopeBody>;
using ServerResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What the server answers with besides the request itself.
struct RequestContext {
  HandleEnvelope handleEnvelope;  // "/handoff", with the source "LOCAL"; empty: the page alone is served
  std::string pageHtml;           // every other path, for the loopback page only
  std::uint16_t ownPort = 0;
  // Whose program a loopback peer is: the page goes only to this account's.
  std::function<platform::PeerAccount(const platform::TcpEnds&)> peerAccount = platform::loopbackPeerAccount;
};

// What another account's browser (or one whose owner cannot be told) reads
// instead of the page.
inline constexpr std::string_view kPageForOwnAccountOnly =
    "This page is shown only to the account that runs Wickerlane.";

// A request target longer than this is answered 414 and never echoed in a
// redirect: far above any path and query of this server's own.
inline constexpr std::size_t kMaxTargetBytes = 8 * 1024;

// How much of the request's body was read.
enum class BodyState {
  None,    // the request has none
  Whole,   // read to its end
  Cut,     // the peer stopped sending or went away before its end
  Unread,  // left unread: the route does not take one
};

struct Reply {
  ServerResponse response;
  bool keepAlive = false;
  bool headOnly = false;  // the status line and header alone (HEAD)
};

// True when the route of this target reads the request's body ("/handoff");
// every other request is answered without it.
bool routeReadsBody(std::string_view target);

// One request in, its reply out: the target's length (414), the router, the page's checks (a loopback
// peer, naming the loopback page in its Host header, of this account), the
// redirect of non-canonical paths, HEAD, and the hand-off (which calls the
// delivery handler and returns once it has). The body, when read, is the
// envelope read from it as it came. `ends`: the connection's, as accepted.
Reply handleRequest(ServerRequest&& request, BodyState body, const platform::TcpEnds& ends,
                    const RequestContext& context);

// The standard error reply: the status, plain text, no sniffing, the text
// and a line feed.
ServerResponse errorReply(boost::beast::http::status status, std::string_view text);

// The Date header's form (RFC 9110 IMF-fixdate) for the given time.
std::string httpDate(std::chrono::system_clock::time_point now);

}  // namespace wickerlane
