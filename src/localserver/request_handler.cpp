#include "localserver/request_handler.h"

#include <chrono>
#include <cstdio>

#include "common/ascii.h"
#include "localserver/http_routing.h"

namespace wickerlane {
namespace {

namespace http = boost::beast::http;

ServerResponse makeResponse(http::status status, std::string body, std::string_view contentType) {
  ServerResponse res{status, 11};
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  return res;
}

// True when the Host header names the loopback page itself.
bool namesLoopbackPage(std::string_view host, std::uint16_t ownPort) {
  std::string_view name = host, port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!port.empty() && port != std::to_string(ownPort)) return false;
  return ascii::equalsIgnoringCase(name, "127.0.0.1") || ascii::equalsIgnoringCase(name, "localhost") ||
         ascii::equalsIgnoringCase(name, "[::1]");
}

std::string_view targetOf(const ServerRequest& request) {
  return std::string_view(request.target().data(), request.target().size());
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point now) {
  // From the calendar of <chrono>, so that no C library's locale or time
  // zone plays a part.
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto second = floor<seconds>(now);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

ServerResponse errorReply(http::status status, std::string_view text) {
  ServerResponse res = makeResponse(status, std::string(text) + "\n", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

bool routeReadsBody(std::string_view target) {
  if (target.size() > kMaxTargetBytes) return false;
  auto parsed = parseRequestTarget(target);
  if (!parsed) return false;
  const RouteDecision decision = routeRequest(*parsed);
  return !decision.redirectTo && decision.route == Route::Handoff;
}

Reply handleRequest(ServerRequest&& request, BodyState body, const platform::TcpEnds& ends,
                    const RequestContext& context) {
  const platform::PeerAddress& peer = ends.peer.address;
  Reply reply;
  reply.headOnly = request.method() == http::verb::head;
  // A body that was not read to its end leaves the connection unusable.
  reply.keepAlive = request.keep_alive() && (body == BodyState::None || body == BodyState::Whole);

  if (targetOf(request).size() > kMaxTargetBytes) {
    reply.response = errorReply(http::status::uri_too_long, "request target too long");
    return reply;
  }
  auto target = parseRequestTarget(targetOf(request));
  // Two Host fields leave the host in doubt: which one a check would judge
  // and which one a proxy before it judged need not be the same.
  if (!target || request.count(http::field::host) > 1) {
    reply.response = errorReply(http::status::bad_request, "malformed request");
    reply.keepAlive = false;
    return reply;
  }
  const RouteDecision decision = routeRequest(*target);
  if (decision.redirectTo) {
    reply.response = makeResponse(http::status::moved_permanently, "", "");
    reply.response.set(http::field::location, *decision.redirectTo);
    return reply;
  }
  if (decision.route == Route::Page) {
    // The absolute form's authority is the request's host; the Host field
    // then says nothing.
    const auto field = request[http::field::host];
    const std::string_view host =
        target->authority ? std::string_view(*target->authority) : std::string_view(field.data(), field.size());
    if (!peer.isLoopback() || !namesLoopbackPage(host, context.ownPort)) {
      reply.response = makeResponse(http::status::forbidden, "", "");
      return reply;
    }
    // Another account of this computer shares its loopback: the key is for
    // the one that runs Wickerlane.
    if (context.peerAccount(ends) != platform::PeerAccount::own) {
      reply.response = errorReply(http::status::forbidden, kPageForOwnAccountOnly);
      return reply;
    }
    reply.response = makeResponse(http::status::ok, context.pageHtml, "text/html; charset=utf-8");
    reply.response.set(http::field::cache_control, "no-store");
    return reply;
  }

  // A page of its own while another program holds the hand-off's port: the
  // phone's items go to that port, never here.
  if (!context.handleEnvelope) {
    reply.response = errorReply(http::status::not_found, "not found");
    return reply;
  }
  // "/handoff", whatever the method: the body (as far as it came) as one
  // envelope, handed on; the answer once the handler has returned.
  Result<WireEnvelope> envelope = request.body().finish();
  if (!envelope) {
    reply.response = errorReply(http::status::bad_request, "bad request");
    return reply;
  }
  context.handleEnvelope(kLocalSource, std::move(*envelope));
  reply.response = makeResponse(http::status::ok, R"({"ok":true})", "text/plain; charset=utf-8");
  return reply;
}

}  // namespace wickerlane
