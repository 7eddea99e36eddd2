#include "localserver/local_server.h"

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
    const auto r = connection_.readSome(buffer.data(), buffer.size(), wait);
    if (readingHead_) folds_.feed({static_cast<const char*>(buffer.data()), r.bytes});
    if (state_ && state_->uploading && r.bytes > 0) countBodyBytes(r.bytes);
    if (r.timedOut && deadline_ && Clock::now() >= *deadline_) deadlinePassed_ = true;
    if (r.bytes > 0 && waitingForFirstByte_) {
      waitingForFirstByte_ = false;
      if (phase_) {
        auto waiting = ConnectionPhase::Waiting;
        if (!phase_->compare_exchange_strong(waiting, ConnectionPhase::Busy)) {
          // Chosen to make room just as the request came.
          ec = boost::asio::error::connection_reset;
          return 0;
        }
      }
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

std::size_t BodyBudget::HostHash::operator()(const platform::PeerAddress& a) const {
  std::size_t h = 0;
  for (const std::uint8_t b : a.bytes) h = h * 131 + b;
  return h;
}

bool BodyBudget::takeLocked(const platform::PeerAddress& host, std::size_t bytes) {
  if (bytes > bound_ || used_ > bound_ - bytes) return false;
  auto [entry, added] = byHost_.try_emplace(host, 0);
  if (bytes > perHostBound_ || entry->second > perHostBound_ - bytes) {
    if (added) byHost_.erase(entry);
    return false;
  }
  entry->second += bytes;
  used_ += bytes;
  return true;
}

bool BodyBudget::take(const platform::PeerAddress& host, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  return takeLocked(host, bytes);
}

bool BodyBudget::takeBy(const platform::PeerAddress& host, std::size_t bytes,
                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return given_.wait_until(lock, deadline, [&] { return takeLocked(host, bytes); });
}

void BodyBudget::give(const platform::PeerAddress& host, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    const auto entry = byHost_.find(host);
    if (entry != byHost_.end()) {
      entry->second -= bytes;
      if (entry->second == 0) byHost_.erase(entry);
    }
  }
  given_.notify_all();
}

std::size_t BodyBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

// Connections accepted and waiting for a slot, at most: beyond, a new one is
// closed at once. Each holds only its socket.
constexpr std::size_t kMaxParked = 256;
// How often the parked connections are looked at while none can be served:
// an upload may have fallen below the floor meanwhile.
constexpr std::chrono::milliseconds kParkedRecheck{250};

struct LocalServer::Slot {
  std::jthread thread;
  bool busy = false;           // under slotsMutex_
  platform::PeerAddress peer;  // under slotsMutex_, while busy: the peer's host
  bool loopback = false;       // under slotsMutex_, while busy
  ConnectionState state;
  std::atomic<platform::SocketHandle> socket{platform::kNoSocket};
};

// Who a new connection is from, and whether its request is already in its
// socket (it then counts as busy from the start: never closed to make room).
struct LocalServer::Admission {
  platform::PeerAddress host;
  bool loopback = false;
  bool requestWaiting = false;
};

struct LocalServer::Parked {
  platform::TcpConnection connection;
  Admission admission;
};

LocalServer::LocalServer(platform::TcpListener listener, LocalRoutes routes, ServerLimits limits)
    : listener_(std::move(listener)),
      routes_(std::move(routes)),
      limits_(limits),
      budget_(limits.bodyBudgetBytes, limits.bodyBudgetPerHostBytes),
      slots_(std::make_unique<Slot[]>(limits.maxConnections)) {
  context_.handleEnvelope = routes_.handleEnvelope;
  context_.ownPort = listener_.port();
}

LocalServer::~LocalServer() {
  {
    std::lock_guard lock(slotsMutex_);
    stopping_ = true;
  }
  listener_.close();
  slotFreed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  if (parkedServer_.joinable()) parkedServer_.join();
  parked_.clear();
  {
    std::lock_guard lock(slotsMutex_);
    for (std::size_t i = 0; i < limits_.maxConnections; ++i) {
      const platform::SocketHandle socket = slots_[i].socket.load();
      if (socket != platform::kNoSocket) platform::TcpConnection::shutdownHandle(socket);
    }
  }
  for (std::size_t i = 0; i < limits_.maxConnections; ++i) {
    if (slots_[i].thread.joinable()) slots_[i].thread.join();
  }
}

void LocalServer::start() {
  acceptor_ = std::jthread([this] { runLocalServer(); });
  parkedServer_ = std::jthread([this] { serveParked(); });
}

std::size_t LocalServer::count(const std::function<bool(const Slot&)>& which) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < limits_.maxConnections; ++i) n += slots_[i].busy && which(slots_[i]) ? 1 : 0;
  return n;
}

// Closes one connection that waits for its next request (of the peer of
// `forPeer` only, when given; of a network peer only, with `networkOnly`)
// so that its slot comes free; false when there is none. Called with
// slotsMutex_ held.
bool LocalServer::makeRoom(const Admission* forPeer, bool networkOnly) {
  for (std::size_t i = 0; i < limits_.maxConnections; ++i) {
    Slot& slot = slots_[i];
    if (!slot.busy || (forPeer && !(slot.peer == forPeer->host)) || (networkOnly && slot.loopback)) continue;
    // A request that has arrived is never the one closed, even before the
    // connection's task has read it.
    const platform::SocketHandle socket = slot.socket.load();
    if (socket == platform::kNoSocket || platform::socketHasPendingBytes(socket)) continue;
    auto waiting = ConnectionPhase::Waiting;
    if (!slot.state.phase.compare_exchange_strong(waiting, ConnectionPhase::Closing)) continue;
    platform::TcpConnection::shutdownHandle(socket);
    return true;
  }
  return false;
}

// Cuts the slowest body upload that is below the floor (of a network peer
// only, with `networkOnly`): its reading stops, it is answered 408 and ends.
// False when every upload keeps up. Called with slotsMutex_ held.
bool LocalServer::cutSlowestUpload(bool networkOnly) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  Slot* slowest = nullptr;
  double slowestRate = static_cast<double>(limits_.uploadFloorBytesPerSecond);
  for (std::size_t i = 0; i < limits_.maxConnections; ++i) {
    Slot& slot = slots_[i];
    const ConnectionState& st = slot.state;
    if (!slot.busy || (networkOnly && slot.loopback) || !st.uploading || st.cutAsSlow) continue;
    if (now - st.bodyStartMs.load() < limits_.uploadJudgedAfter.count()) continue;
    const std::int64_t spanMs = std::max<std::int64_t>(1, now - st.windowStartMs.load());
    const double rate = static_cast<double>(st.bodyBytes.load() - st.windowStartBytes.load()) * 1000.0 /
                        static_cast<double>(spanMs);
    if (rate < slowestRate) {
      slowestRate = rate;
      slowest = &slot;
    }
  }
  if (!slowest) return false;
  const platform::SocketHandle socket = slowest->socket.load();
  if (socket == platform::kNoSocket) return false;
  slowest->state.cutAsSlow = true;
  slowest->state.phase = ConnectionPhase::Closing;
  platform::TcpConnection::stopReading(socket);
  return true;
}

LocalServer::Slot* LocalServer::freeSlotFor(const Admission& a) {
  // Network peers leave the loopback slots alone.
  if (!a.loopback &&
      count([](const Slot& s) { return !s.loopback; }) + limits_.loopbackSlots >= limits_.maxConnections) {
    return nullptr;
  }
  for (std::size_t i = 0; i < limits_.maxConnections; ++i) {
    Slot& slot = slots_[i];
    if (slot.busy) continue;
    slot.busy = true;
    slot.peer = a.host;
    slot.loopback = a.loopback;
    slot.state.phase = a.requestWaiting ? ConnectionPhase::Busy : ConnectionPhase::Waiting;
    slot.state.uploading = false;
    slot.state.cutAsSlow = false;
    return &slot;
  }
  return nullptr;
}

// True when a connection that the new one may replace is being closed.
bool LocalServer::roomComing(const Admission& a) const {
  return count([&](const Slot& s) {
           return s.state.phase.load() == ConnectionPhase::Closing && (a.loopback || !s.loopback);
         }) > 0;
}

LocalServer::Slot* LocalServer::admit(std::unique_lock<std::mutex>& lock, const Admission& a, bool& refused) {
  refused = false;
  auto ofPeer = [&](const Slot& s) { return s.peer == a.host; };
  if (count(ofPeer) >= limits_.maxConnectionsPerPeer) {
    // The peer's own waiting connection makes room (it ends within the
    // drain); when every one of its connections is busy, the new one is
    // refused.
    const bool ownClosing = count([&](const Slot& s) {
                              return ofPeer(s) && s.state.phase.load() == ConnectionPhase::Closing;
                            }) > 0;
    if (!ownClosing && !makeRoom(&a, false)) {
      refused = true;
      return nullptr;
    }
    slotFreed_.wait(lock, [&] { return stopping_ || count(ofPeer) < limits_.maxConnectionsPerPeer; });
  }
  for (;;) {
    if (stopping_) return nullptr;
    if (Slot* slot = freeSlotFor(a)) return slot;
    // No slot: a waiting connection makes room if there is one, else the
    // slowest upload below the floor is cut; while that room comes free,
    // the new connection waits for it. Else it is parked.
    if (!roomComing(a) && !makeRoom(nullptr, !a.loopback) && !cutSlowestUpload(!a.loopback)) return nullptr;
    slotFreed_.wait(lock);
  }
}

void LocalServer::launch(Slot* slot, platform::TcpConnection connection) {
  if (slot->thread.joinable()) slot->thread.join();  // it has finished its connection
  slot->socket = connection.handle();
  slot->thread = std::jthread([this, slot, c = std::move(connection)]() mutable {
    try {
      serveHttpConnection(c, context_, limits_, budget_, &slot->state, [this] {
        std::lock_guard lock(slotsMutex_);
        return cutSlowestUpload(false);  // every body being read holds budget
      });
    } catch (...) {
      // Nothing of one connection may end the server: drop it.
    }
    // Whoever makes room uses a slot's socket only under the lock: once it
    // is taken from the slot there, it may be closed (and its number used
    // again) without anyone else touching it.
    {
      std::lock_guard lock(slotsMutex_);
      slot->socket = platform::kNoSocket;
    }
    c.closeGracefully(limits_.drainTime);
    {
      std::lock_guard lock(slotsMutex_);
      slot->busy = false;
    }
    slotFreed_.notify_all();
  });
}

void LocalServer::runLocalServer() {
  context_.pageHtml = routes_.makePage();
  for (;;) {
    auto connection = listener_.accept();
    if (!connection || stopping_) return;  // the listener failed for good
    const platform::PeerAddress peer = connection->peerAddress();
    const Admission a{peer.host(), peer.isLoopback(), platform::socketHasPendingBytes(connection->handle())};
    std::unique_lock lock(slotsMutex_);
    bool refused = false;
    if (Slot* slot = admit(lock, a, refused)) {
      lock.unlock();
      launch(slot, std::move(*connection));
      continue;
    }
    if (refused || stopping_ || parked_.size() >= kMaxParked) continue;  // the connection closes
    // Parked rather than waited for here, so that a loopback peer behind it
    // is still taken at once.
    parked_.push_back({std::move(*connection), a});
    lock.unlock();
    slotFreed_.notify_all();
  }
}

// Serves the parked connections, oldest first, as slots come free (or are
// made free); each one as soon as one fits it.
void LocalServer::serveParked() {
  std::unique_lock lock(slotsMutex_);
  while (!stopping_) {
    // Woken by a connection parked or a slot freed; while some wait, also
    // every little while, to judge the uploads again.
    if (parked_.empty()) {
      slotFreed_.wait(lock, [&] { return stopping_.load() || !parked_.empty(); });
    } else {
      slotFreed_.wait_for(lock, kParkedRecheck);
    }
    bool served = true;
    while (served && !stopping_) {
      served = false;
      for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        Slot* slot = freeSlotFor(it->admission);
        if (!slot) continue;
        platform::TcpConnection connection = std::move(it->connection);
        parked_.erase(it);
        lock.unlock();
        launch(slot, std::move(connection));
        lock.lock();
        served = true;
        break;
      }
    }
    if (stopping_ || parked_.empty()) continue;
    // Room for the oldest one, where none is coming yet.
    const Admission& oldest = parked_.front().admission;
    if (!roomComing(oldest) && !makeRoom(nullptr, !oldest.loopback)) (void)cutSlowestUpload(!oldest.loopback);
  }
}

void serveHttpConnection(platform::TcpConnection& connection, const RequestContext& context,
                         const ServerLimits& limits, BodyBudget& budget, ConnectionState* state,
                         const BudgetRoomMaker& makeBudgetRoom) {
  ConnectionStream stream(connection, limits, state);
  // Kept across requests: pipelined bytes stay in it. Its bound is the most
  // the server holds of a request's framing at once: the head, one chunk's
  // size line, the trailer fields.
  beast::flat_buffer buffer(limits.maxHeadBytes);
  const platform::PeerAddress peer = connection.peerAddress();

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
    BudgetHold hold(budget, peer.host());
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
    Reply reply = handleRequest(parser.release(), body, peer, context);
    hold.release();
    if (!send(std::move(reply))) return;
  }
}

}  // namespace wickerlane
