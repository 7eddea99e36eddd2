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

// What a reply's status line takes at most, with its line end and the
// head's blank line.
constexpr std::uint64_t kStatusLineBytes = 64;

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
// at the head's deadline. It tells the admission where the connection
// stands and how its body or reply moves.
class ConnectionStream {
 public:
  ConnectionStream(platform::TcpConnection& connection, const ServerLimits& limits, Admission& admission,
                   std::size_t slot)
      : connection_(connection),
        idle_(limits.idleTimeout),
        headDeadline_(limits.headDeadline),
        admission_(admission),
        slot_(slot) {}

  // A request head is to be read; `waiting` is what of it is here already
  // (pipelined). When something is, its deadline runs from now; otherwise the
  // connection waits for the first byte, idle, and may be cut meanwhile to
  // make room. False when it was cut.
  bool awaitRequest(std::string_view waiting) {
    deadlinePassed_ = false;
    folds_ = FoldFinder();
    readingHead_ = true;
    moving_ = false;
    folds_.feed(waiting);
    if (!waiting.empty()) {
      deadline_ = Clock::now() + headDeadline_;
      return admission_.requestComing(slot_);
    }
    deadline_.reset();
    waitingForFirstByte_ = true;
    return true;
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
  // A body is read from here on: its bytes are told.
  void beginBody(std::uint64_t expected) {
    admission_.progressBegins(slot_, Stage::Body, expected);
    moving_ = true;
  }
  void endBody() {
    moving_ = false;
    admission_.stage(slot_, Stage::Handling);
  }
  // A reply of `length` bytes is written from here on. It is told only
  // once a write would wait (a reply the socket takes at once is never
  // cut); from then on its bytes are told.
  void beginReply(std::uint64_t length) {
    replyLength_ = length;
    replyWritten_ = 0;
    replying_ = true;
  }
  void endReply() {
    replying_ = false;
    moving_ = false;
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
    if (waitingForFirstByte_) {
      // The next request is claimed (no longer idle) before its first bytes
      // are taken from the socket: until then they are seen there by the
      // admission, so that a request that has come is never the one cut.
      // Idle only when it has to wait (told once: the admission's lock is
      // taken as little as a request allows).
      if (!connection_.waitReadable(std::chrono::milliseconds(0))) {
        admission_.stage(slot_, Stage::Idle);
        if (!connection_.waitReadable(wait)) return finish({0, true, false}, ec, true);
      }
      if (!admission_.requestComing(slot_)) {
        ec = boost::asio::error::connection_reset;  // cut to make room before the request came
        return 0;
      }
      waitingForFirstByte_ = false;
      deadline_ = Clock::now() + headDeadline_;
      wait = std::min(idle_, headDeadline_);
    }
    const auto r = connection_.readSome(buffer.data(), buffer.size(), wait);
    if (readingHead_) folds_.feed({static_cast<const char*>(buffer.data()), r.bytes});
    if (moving_ && r.bytes > 0) admission_.progress(slot_, r.bytes);
    if (r.timedOut && deadline_ && Clock::now() >= *deadline_) deadlinePassed_ = true;
    return finish(r, ec, true);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    const auto buffer = beast::buffers_front(buffers);
    const void* data = buffer.data();
    std::size_t size = buffer.size();
    if (size < kGatherBytes && size != beast::buffer_bytes(buffers)) {
      // A reply comes as many small pieces (status line, fields, body): they
      // go out gathered in one write rather than one write each.
      size = boost::asio::buffer_copy(boost::asio::buffer(gather_), buffers);
      data = gather_.data();
    }
    if (replying_ && !moving_) {
      const auto r = connection_.writeSome(data, size, std::chrono::milliseconds(0));
      replyWritten_ += r.bytes;
      if (r.failed || r.bytes == size) return finish(r, ec, false);
      admission_.progressBegins(slot_, Stage::Reply, replyLength_, replyWritten_);
      moving_ = true;
      if (r.bytes > 0) return finish(r, ec, false);
    }
    const auto r = connection_.writeSome(data, size, idle_);
    if (moving_ && r.bytes > 0) admission_.progress(slot_, r.bytes);
    return finish(r, ec, false);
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

  static constexpr std::size_t kGatherBytes = 16'384;
  std::array<char, kGatherBytes> gather_;
  platform::TcpConnection& connection_;
  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds headDeadline_;
  Admission& admission_;
  const std::size_t slot_;
  std::optional<Clock::time_point> deadline_;
  bool waitingForFirstByte_ = false;
  bool deadlinePassed_ = false;
  bool readingHead_ = false;
  bool moving_ = false;  // the admission follows its bytes
  bool replying_ = false;
  std::uint64_t replyLength_ = 0, replyWritten_ = 0;
  FoldFinder folds_;
};

// What one request holds of the body budget, given back when it is done.
class BudgetHold {
 public:
  BudgetHold(Admission& admission, std::size_t slot, std::chrono::milliseconds roomWait)
      : admission_(admission), slot_(slot), roomWait_(roomWait) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { release(); }
  // Takes `bytes`; where room is being made for them, waits for it a
  // moment (a cut upload gives its budget back once its reply is written).
  bool take(std::uint64_t bytes) {
    switch (admission_.takeBudget(slot_, bytes)) {
      case Admission::Budget::Granted:
        held_ = true;
        return true;
      case Admission::Budget::Coming:
        held_ = held_ || admission_.awaitBudget(slot_, bytes, Clock::now() + roomWait_);
        return held_;
      case Admission::Budget::Refused:
        break;
    }
    return false;
  }
  void release() {
    if (held_) admission_.giveBudget(slot_);
    held_ = false;
  }

 private:
  Admission& admission_;
  const std::size_t slot_;
  const std::chrono::milliseconds roomWait_;
  bool held_ = false;
};

}  // namespace

void serveHttpConnection(platform::TcpConnection& connection, const RequestContext& context,
                         const ServerLimits& limits, Admission& admission, std::size_t slot) {
  ConnectionStream stream(connection, limits, admission, slot);
  // Kept across requests: pipelined bytes stay in it. Its bound is the most
  // the server holds of a request's framing at once: the head, one chunk's
  // size line, the trailer fields.
  beast::flat_buffer buffer(limits.maxHeadBytes);
  const platform::TcpEnds ends = connection.ends();

  auto send = [&](Reply reply) {
    reply.response.set(http::field::date, httpDate(std::chrono::system_clock::now()));
    reply.response.keep_alive(reply.keepAlive);
    reply.response.prepare_payload();
    // Its length, near enough: the status line, the fields, the body.
    std::uint64_t length = kStatusLineBytes + (reply.headOnly ? 0 : reply.response.body().size());
    for (const auto& field : reply.response.base()) length += field.name_string().size() + field.value().size() + 4;
    stream.beginReply(length);
    beast::error_code writeError;
    if (reply.headOnly) {
      http::response<http::empty_body> head{std::move(reply.response.base())};
      http::response_serializer<http::empty_body> serializer{head};
      serializer.split(true);
      http::write_header(stream, serializer, writeError);
    } else {
      http::write(stream, reply.response, writeError);
    }
    stream.endReply();
    return !writeError && reply.keepAlive;
  };
  auto refuse = [&](http::status status, std::string_view text) {
    send(Reply{errorReply(status, text), false, false});
  };

  // Requests answered in a row from bytes that came before their turn.
  std::size_t pipelined = 0;
  for (;;) {
    if (buffer.size() == 0 && buffer.capacity() > kReadBufferBytes) buffer.shrink_to_fit();
    buffer.reserve(kReadBufferBytes);
    pipelined = buffer.size() > 0 ? pipelined + 1 : 0;
    // A peer that sends requests without reading their replies gets a few,
    // then the connection ends after the replies written so far.
    if (pipelined > limits.maxPipelined) return;
    if (!stream.awaitRequest({static_cast<const char*>(buffer.data().data()), buffer.size()})) return;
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
      return;  // the peer closed, went silent or was cut: nothing to answer
    }
    if (ec || stream.headHadFoldedLine()) return refuse(http::status::bad_request, "malformed request");

    const auto& head = parser.get();
    BodyState body = parser.is_done() ? BodyState::None : BodyState::Unread;
    BudgetHold hold(admission, slot, limits.drainTime);
    const std::string_view target(head.target().data(), head.target().size());
    if (body == BodyState::Unread && routeReadsBody(target)) {
      // The body's memory is taken from the budget before it is read: all
      // at once for a declared length, chunk by chunk for a chunked body.
      bool overBudget = false;
      auto chargeChunk = [&](std::uint64_t size, beast::string_view, beast::error_code& chunkError) {
        if (!hold.take(size)) {
          overBudget = true;
          chunkError = http::error::body_limit;
        }
      };
      const auto length = parser.content_length();
      if (length) {
        if (!hold.take(*length)) overBudget = true;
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
        stream.beginBody(length.value_or(0));
        http::read(stream, buffer, parser, ec);
        stream.endBody();
        if (admission.wasCut(slot)) {
          // Cut to make room for others: it would have taken too long.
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
    if (body != BodyState::Whole && body != BodyState::Cut) admission.stage(slot, Stage::Handling);
    Reply reply = handleRequest(parser.release(), body, ends, context);
    hold.release();
    if (!send(std::move(reply))) return;
  }
}

}  // namespace wickerlane
