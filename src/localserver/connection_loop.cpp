#include "localserver/connection_loop.h"

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <optional>

#include "common/ascii.h"

namespace wickerlane {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// A connection reads into this much room (Beast reads only into the room a
// buffer has, at least 512 bytes: a body would come 512 bytes a call), and
// gives back what it grew beyond between requests (a large head).
constexpr std::size_t kReadBufferBytes = 65'536;

// Looks at the bytes of one request head for a field line continued on the
// next (obs-fold): Beast joins such lines, a server must refuse them or do
// as Beast does, and a proxy before it may have read them otherwise. Blank
// lines before the request line are skipped, as the parser skips them.
class FoldFinder {
 public:
  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (done_) return;
      if (!started_) {
        started_ = c != '\r' && c != '\n';
        continue;
      }
      if (atLineStart_) {
        if (c == '\r') continue;
        if (c == '\n') {  // the blank line: the head has ended
          done_ = true;
          return;
        }
        if (c == ' ' || c == '\t') {
          found_ = done_ = true;
          return;
        }
        atLineStart_ = false;
      }
      if (c == '\n') atLineStart_ = true;
    }
  }
  bool found() const { return found_; }

 private:
  bool started_ = false, atLineStart_ = false, done_ = false, found_ = false;
};

// The connection as a Beast stream: blocking reads and writes that give up
// after the idle limit without progress, and, while a request head is read,
// at the head's deadline.
class ConnectionStream {
 public:
  ConnectionStream(platform::TcpConnection& connection, const ServerLimits& limits, ConnectionState* state)
      : connection_(connection),
        idle_(limits.idleTimeout),
        headDeadline_(limits.headDeadline),
        uploadWindowMs_(limits.uploadWindow.count()),
        state_(state),
        phase_(state ? &state->phase : nullptr) {}

  // A request head is to be read; `waiting` is what of it is here already
  // (pipelined). When something is, its deadline runs from now; otherwise the
  // connection waits for the first byte, and may be closed meanwhile to make
  // room.
  void awaitRequest(std::string_view waiting) {
    const bool bytesWaiting = !waiting.empty();
    deadlinePassed_ = false;
    folds_ = FoldFinder();
    readingHead_ = true;
    folds_.feed(waiting);
    if (bytesWaiting) {
      deadline_ = Clock::now() + headDeadline_;
      return;
    }
    deadline_.reset();
    waitingForFirstByte_ = true;
    if (phase_) {
      auto busy = ConnectionPhase::Busy;
      phase_->compare_exchange_strong(busy, ConnectionPhase::Waiting);
    }
  }
  // The head has been read (or given up): the body's reads have only the
  // idle limit.
  void headRead() {
    deadline_.reset();
    waitingForFirstByte_ = false;
    readingHead_ = false;
  }
  bool deadlinePassed() const { return deadlinePassed_; }
  bool headHadFoldedLine() const { return folds_.found(); }
  // A body is read from here on: its speed is followed, from now.
  void beginBody() {
    if (!state_) return;
    const std::int64_t now = nowMs();
    state_->bodyBytes = 0;
    state_->windowStartBytes = 0;
    state_->windowStartMs = now;
    state_->bodyStartMs = now;
    state_->markMs = now;
    state_->markBytes = 0;
    state_->uploading = true;
  }
  void endBody() {
    if (state_) state_->uploading = false;
  }
  static std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    const auto buffer = beast::buffers_front(buffers);
    auto wait = idle_;
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) {
        deadlinePassed_ = true;
        ec = beast::error::timeout;
        return 0;
      }
      wait = std::min(wait, left);
    }
    if (waitingForFirstByte_ && phase_) {
      // The next request is claimed (the connection counts as busy) before
      // its first bytes are taken from the socket: until then they are seen
      // there by whoever makes room, so that a request that has come is
      // never the one closed.
      if (!connection_.waitReadable(wait)) return finish({0, true, false}, ec, true);
      auto waiting = ConnectionPhase::Waiting;
      if (!phase_->compare_exchange_strong(waiting, ConnectionPhase::Busy)) {
        // Chosen to make room before the request came.
        ec = boost::asio::error::connection_reset;
        return 0;
      }
      waitingForFirstByte_ = false;
      deadline_ = Clock::now() + headDeadline_;
      wait = std::min(idle_, headDeadline_);
    }
    const auto r = connection_.readSome(buffer.data(), buffer.size(), wait);
    if (readingHead_) folds_.feed({static_cast<const char*>(buffer.data()), r.bytes});
    if (state_ && state_->uploading && r.bytes > 0) countBodyBytes(r.bytes);
    if (r.timedOut && deadline_ && Clock::now() >= *deadline_) deadlinePassed_ = true;
    if (r.bytes > 0 && waitingForFirstByte_) {
      waitingForFirstByte_ = false;
      deadline_ = Clock::now() + headDeadline_;
    }
    return finish(r, ec, true);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    const auto buffer = beast::buffers_front(buffers);
    if (buffer.size() >= kGatherBytes || buffer.size() == beast::buffer_bytes(buffers)) {
      return finish(connection_.writeSome(buffer.data(), buffer.size(), idle_), ec, false);
    }
    // A reply comes as many small pieces (status line, fields, body): they
    // go out gathered in one write rather than one write each.
    const std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(gather_), buffers);
    return finish(connection_.writeSome(gather_.data(), n, idle_), ec, false);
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
  // The window the speed is judged over moves on each time a window's
  // length has passed: it then starts where the last one did, so that it
  // always covers between one and two lengths of the latest bytes.
  void countBodyBytes(std::size_t n) {
    const std::uint64_t bytes = state_->bodyBytes.fetch_add(n) + n;
    const std::int64_t now = nowMs();
    if (now - state_->markMs < uploadWindowMs_) return;
    state_->windowStartBytes = state_->markBytes;
    state_->windowStartMs = state_->markMs;
    state_->markMs = now;
    state_->markBytes = bytes;
  }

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

  static constexpr std::size_t kGatherBytes = 16'384;
  std::array<char, kGatherBytes> gather_;
  platform::TcpConnection& connection_;
  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds headDeadline_;
  const std::int64_t uploadWindowMs_;
  ConnectionState* const state_;
  std::atomic<ConnectionPhase>* const phase_;
  std::optional<Clock::time_point> deadline_;
  bool waitingForFirstByte_ = false;
  bool deadlinePassed_ = false;
  bool readingHead_ = false;
  FoldFinder folds_;
};

// What one request holds of the body budget, given back when it is done.
class BudgetHold {
 public:
  BudgetHold(BodyBudget& budget, const platform::PeerAddress& host) : budget_(budget), host_(host) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { release(); }
  // Takes `bytes`; where they are not left and `makeRoom` cut a slow
  // upload, waits for what it gives back, at most until `deadline`.
  bool take(std::uint64_t bytes, const BudgetRoomMaker& makeRoom, Clock::time_point deadline) {
    if (bytes > SIZE_MAX / 4) return false;
    const auto n = static_cast<std::size_t>(bytes);
    if (!budget_.take(host_, n) && !(makeRoom && makeRoom() && budget_.takeBy(host_, n, deadline))) return false;
    held_ += n;
    return true;
  }
  void release() {
    if (held_ > 0) budget_.give(host_, held_);
    held_ = 0;
  }

 private:
  BodyBudget& budget_;
  const platform::PeerAddress host_;
  std::size_t held_ = 0;
};

// A body is charged its length: what its envelope can keep of it.
constexpr std::uint64_t kBudgetPerBodyByte = 1;

}  // namespace

void serveHttpConnection(platform::TcpConnection& connection, const RequestContext& context,
                         const ServerLimits& limits, BodyBudget& budget, ConnectionState* state,
                         const BudgetRoomMaker& makeBudgetRoom) {
  ConnectionStream stream(connection, limits, state);
  // Kept across requests: pipelined bytes stay in it. Its bound is the most
  // the server holds of a request's framing at once: the head, one chunk's
  // size line, the trailer fields.
  beast::flat_buffer buffer(limits.maxHeadBytes);
  const platform::TcpEnds ends = connection.ends();

  auto send = [&](Reply reply) {
    reply.response.set(http::field::date, httpDate(std::chrono::system_clock::now()));
    reply.response.keep_alive(reply.keepAlive);
    reply.response.prepare_payload();
    beast::error_code writeError;
    if (reply.headOnly) {
      http::response<http::empty_body> head{std::move(reply.response.base())};
      http::response_serializer<http::empty_body> serializer{head};
      serializer.split(true);
      http::write_header(stream, serializer, writeError);
    } else {
      http::write(stream, reply.response, writeError);
    }
    return !writeError && reply.keepAlive;
  };
  auto refuse = [&](http::status status, std::string_view text) {
    send(Reply{errorReply(status, text), false, false});
  };

  for (;;) {
    if (buffer.size() == 0 && buffer.capacity() > kReadBufferBytes) buffer.shrink_to_fit();
    buffer.reserve(kReadBufferBytes);
    stream.awaitRequest({static_cast<const char*>(buffer.data().data()), buffer.size()});
    http::request_parser<EnvelopeBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeadBytes));
    parser.body_limit(limits.maxBodyBytes);
    beast::error_code ec;

    bool fieldTooLong = false;
    try {
      http::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      // Beast holds one field in at most 65,535 bytes: a longer one inside
      // a head of allowed size is refused like an oversized head.
      fieldTooLong = true;
    }
    stream.headRead();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow || fieldTooLong) {
      return refuse(http::status::request_header_fields_too_large, "request header fields too large");
    }
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "request body too large");
    if (stream.deadlinePassed()) return refuse(http::status::request_timeout, "request timeout");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
        ec == boost::asio::error::connection_reset) {
      return;  // the peer closed or went silent: nothing to answer
    }
    if (ec || stream.headHadFoldedLine()) return refuse(http::status::bad_request, "malformed request");

    const auto& head = parser.get();
    BodyState body = parser.is_done() ? BodyState::None : BodyState::Unread;
    BudgetHold hold(budget, ends.peer.address.host());
    if (body == BodyState::Unread &&
        routeReadsBody(std::string_view(head.target().data(), head.target().size()))) {
      // The body's memory is taken from the budget before it is read: all
      // at once for a declared length, chunk by chunk for a chunked body.
      bool overBudget = false;
      // Budget a cut upload gives back comes once its reply is written.
      const auto roomDeadline = Clock::now() + limits.drainTime;
      auto chargeChunk = [&](std::uint64_t size, beast::string_view, beast::error_code& chunkError) {
        if (!hold.take(size * kBudgetPerBodyByte, makeBudgetRoom, roomDeadline)) {
          overBudget = true;
          chunkError = http::error::body_limit;
        }
      };
      if (const auto length = parser.content_length()) {
        if (!hold.take(*length * kBudgetPerBodyByte, makeBudgetRoom, roomDeadline)) overBudget = true;
      } else {
        parser.on_chunk_header(chargeChunk);  // the parser keeps a reference: it lives as long
      }
      if (!overBudget && ascii::equalsIgnoringCase(head[http::field::expect], "100-continue")) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code continueError;
        boost::asio::write(stream, boost::asio::buffer(kContinue.data(), kContinue.size()), continueError);
        if (continueError) return;
      }
      if (!overBudget) {
        stream.beginBody();
        http::read(stream, buffer, parser, ec);
        stream.endBody();
        if (state && state->cutAsSlow) {
          // Cut to make room for others: it came too slowly.
          return refuse(http::status::request_timeout, "request timeout");
        }
      }
      if (overBudget) {
        Reply busy{errorReply(http::status::service_unavailable, "busy, try again later"), false, false};
        busy.response.set(http::field::retry_after, std::to_string(limits.retryAfter.count()));
        send(std::move(busy));
        return;
      }
      if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "request body too large");
      if (ec == http::error::buffer_overflow) return refuse(http::status::bad_request, "malformed request");
      // A forgery of many megabytes whose sealed text is not even base64 is
      // not read to its end.
      if (ec == sealedTextBroken()) return refuse(http::status::bad_request, "bad request");
      // A body cut short is decoded as far as it came; the connection ends.
      body = ec ? BodyState::Cut : BodyState::Whole;
    }
    Reply reply = handleRequest(parser.release(), body, ends, context);
    hold.release();
    if (!send(std::move(reply))) return;
  }
}

}  // namespace wickerlane
