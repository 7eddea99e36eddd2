#include "localserver/local_server.h"

namespace wickerlane {
namespace {

using Clock = std::chrono::steady_clock;

// Connections accepted and waiting for a slot, at most: beyond, a new one is
// closed at once. Each holds only its socket.
constexpr std::size_t kMaxParked = 256;
// How often the parked connections are looked at while none can be served:
// an upload may have fallen below the floor meanwhile.
constexpr std::chrono::milliseconds kParkedRecheck{250};

}  // namespace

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
  // Under the lock, under which the new task also frees the slot: a
  // connection that ends at once cannot free its slot, and have it given
  // (and its thread replaced) by the other accepting task, before the slot
  // holds the thread that serves it.
  std::lock_guard lock(slotsMutex_);
  if (slot->thread.joinable()) slot->thread.join();  // it has freed the slot, and needs the lock no more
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

}  // namespace wickerlane
