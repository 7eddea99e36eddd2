#include "localserver/local_server.h"

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>

#include "common/ascii.h"
#include "json/json_reader.h"

namespace wickerlane {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The connection as a Beast stream: blocking reads and writes that give up
// after the idle limit without progress.
class ConnectionStream {
 public:
  ConnectionStream(platform::TcpConnection& connection, std::chrono::milliseconds idle)
      : connection_(connection), idle_(idle) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    const auto buffer = beast::buffers_front(buffers);
    return finish(connection_.readSome(buffer.data(), buffer.size(), idle_), ec, true);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    const auto buffer = beast::buffers_front(buffers);
    return finish(connection_.writeSome(buffer.data(), buffer.size(), idle_), ec, false);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  static std::size_t finish(platform::TcpConnection::IoResult r, beast::error_code& ec, bool reading) {
    if (r.timedOut) {
      ec = beast::error::timeout;
    } else if (r.failed) {
      ec = boost::asio::error::connection_reset;
    } else if (r.bytes == 0 && reading) {
      ec = boost::asio::error::eof;
    } else {
      ec = {};
    }
    return r.bytes;
  }

  platform::TcpConnection& connection_;
  std::chrono::milliseconds idle_;
};

// The Date header's form (RFC 9110 IMF-fixdate), from the calendar of
// <chrono>, so that no C library's locale or time zone plays a part.
std::string httpDate() {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

Response makeResponse(http::status status, std::string body, std::string_view contentType) {
  Response res{status, 11};
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  return res;
}

// The standard error reply: the status, plain text, no sniffing, the text
// and a line feed.
Response errorReply(http::status status, std::string_view text) {
  Response res = makeResponse(status, std::string(text) + "\n", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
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

Response forbidden() { return makeResponse(http::status::forbidden, "", ""); }

}  // namespace

struct LocalServer::Slot {
  std::jthread thread;
  std::atomic<bool> busy{false};
  std::atomic<platform::SocketHandle> socket{platform::kNoSocket};
};

LocalServer::LocalServer(platform::TcpListener listener, LocalRoutes routes, ServerLimits limits)
    : listener_(std::move(listener)),
      routes_(std::move(routes)),
      limits_(limits),
      slots_(std::make_unique<Slot[]>(limits.maxConnections)),
      freeSlots_(static_cast<std::ptrdiff_t>(limits.maxConnections)) {}

LocalServer::~LocalServer() {
  stopping_ = true;
  listener_.close();
  freeSlots_.release();
  if (acceptor_.joinable()) acceptor_.join();
  for (std::size_t i = 0; i < limits_.maxConnections; ++i) {
    const platform::SocketHandle socket = slots_[i].socket.load();
    if (socket != platform::kNoSocket) platform::TcpConnection::shutdownHandle(socket);
  }
  for (std::size_t i = 0; i < limits_.maxConnections; ++i) {
    if (slots_[i].thread.joinable()) slots_[i].thread.join();
  }
}

void LocalServer::start() {
  acceptor_ = std::jthread([this] { runLocalServer(); });
}

void LocalServer::runLocalServer() {
  pageHtml_ = routes_.makePage();
  for (;;) {
    freeSlots_.acquire();
    if (stopping_) return;
    auto connection = listener_.accept();
    if (!connection || stopping_) return;  // the listener failed for good
    Slot* slot = nullptr;
    for (std::size_t i = 0; i < limits_.maxConnections && !slot; ++i) {
      if (!slots_[i].busy.load()) slot = &slots_[i];
    }
    if (slot->thread.joinable()) slot->thread.join();  // it has finished its connection
    slot->busy = true;
    slot->socket = connection->handle();
    slot->thread = std::jthread([this, slot, c = std::move(*connection)]() mutable {
      try {
        serveConnection(c);
      } catch (...) {
        // Nothing of one connection may end the server: drop it.
      }
      slot->socket = platform::kNoSocket;
      c.closeGracefully();
      slot->busy = false;
      freeSlots_.release();
    });
  }
}

void LocalServer::serveConnection(platform::TcpConnection& connection) {
  serveHttpConnection(connection, routes_.handleEnvelope, pageHtml_, listener_.port(), limits_);
}

void serveHttpConnection(platform::TcpConnection& connection, const HandleEnvelope& handleEnvelope,
                         const std::string& pageHtml, std::uint16_t ownPort, const ServerLimits& limits) {
  ConnectionStream stream(connection, limits.idleTimeout);
  beast::flat_buffer buffer;  // kept across requests: pipelined bytes stay in it
  const bool peerLoopback = connection.peerIsLoopback();

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeadBytes));
    parser.body_limit(limits.maxBodyBytes);
    beast::error_code ec;

    auto send = [&](Response res, bool keepAlive, bool headOnly) {
      res.set(http::field::date, httpDate());
      res.keep_alive(keepAlive);
      res.prepare_payload();
      beast::error_code writeError;
      if (headOnly) {
        http::response<http::empty_body> head{std::move(res.base())};
        http::response_serializer<http::empty_body> serializer{head};
        serializer.split(true);
        http::write_header(stream, serializer, writeError);
      } else {
        http::write(stream, res, writeError);
      }
      return !writeError;
    };

    bool fieldTooLong = false;
    try {
      http::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      // Beast holds one field in at most 65,535 bytes: a longer one inside
      // a head of allowed size is refused like an oversized head.
      fieldTooLong = true;
    }
    if (ec == http::error::header_limit || fieldTooLong) {
      send(errorReply(http::status::request_header_fields_too_large, "request header fields too large"), false, false);
      return;
    }
    if (ec == http::error::body_limit) {
      send(errorReply(http::status::payload_too_large, "request body too large"), false, false);
      return;
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
        ec == boost::asio::error::connection_reset) {
      return;  // the peer closed or went silent: nothing to answer
    }
    if (ec) {
      send(errorReply(http::status::bad_request, "malformed request"), false, false);
      return;
    }

    const auto& head = parser.get();
    const bool headOnly = head.method() == http::verb::head;
    const bool hasBody = !parser.is_done();
    auto target = parseRequestTarget(std::string_view(head.target().data(), head.target().size()));
    if (!target) {
      send(errorReply(http::status::bad_request, "malformed request"), false, false);
      return;
    }
    const RouteDecision decision = routeRequest(*target);
    const bool wantsContinue = ascii::equalsIgnoringCase(head[http::field::expect], "100-continue");

    if (decision.redirectTo || decision.route == Route::Page) {
      Response res = [&] {
        if (decision.redirectTo) {
          Response r = makeResponse(http::status::moved_permanently, "", "");
          r.set(http::field::location, *decision.redirectTo);
          return r;
        }
        const auto host = head[http::field::host];
        if (!peerLoopback || !namesLoopbackPage(std::string_view(host.data(), host.size()), ownPort)) {
          return forbidden();
        }
        Response r = makeResponse(http::status::ok, pageHtml, "text/html; charset=utf-8");
        r.set(http::field::cache_control, "no-store");
        return r;
      }();
      // The body, if any, is not wanted. A client waiting for "100 Continue"
      // gets the reply instead, and the connection ends.
      bool keepAlive = head.keep_alive();
      if (hasBody) {
        if (wantsContinue) {
          keepAlive = false;
        } else {
          http::read(stream, buffer, parser, ec);
          if (ec == http::error::body_limit) {
            send(errorReply(http::status::payload_too_large, "request body too large"), false, false);
            return;
          }
          if (ec) keepAlive = false;
        }
      }
      if (!send(std::move(res), keepAlive, headOnly) || !keepAlive) return;
      continue;
    }

    // "/handoff": read the whole body (whatever the method), decode it as one
    // envelope, hand it on and answer once the handler has returned.
    bool keepAlive = head.keep_alive();
    if (hasBody) {
      if (wantsContinue) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code continueError;
        boost::asio::write(stream, boost::asio::buffer(kContinue.data(), kContinue.size()), continueError);
        if (continueError) return;
      }
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        send(errorReply(http::status::payload_too_large, "request body too large"), false, false);
        return;
      }
      // A body cut short is decoded as far as it came; the connection ends.
      if (ec) keepAlive = false;
    }
    std::string body = std::move(parser.get().body());
    auto value = json::parseValue(body);
    std::string().swap(body);  // the text's memory goes before the envelope is made
    Result<WireEnvelope> envelope = value ? readWireEnvelope(*value) : fail(value.error());
    value = {};
    if (!envelope) {
      if (!send(errorReply(http::status::bad_request, "bad request"), keepAlive, headOnly) || !keepAlive) return;
      continue;
    }
    handleEnvelope(kLocalSource, std::move(*envelope));
    if (!send(makeResponse(http::status::ok, R"({"ok":true})", "text/plain; charset=utf-8"), keepAlive, headOnly) ||
        !keepAlive) {
      return;
    }
  }
}

}  // namespace wickerlane
