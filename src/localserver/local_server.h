#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "delivery/delivery_handler.h"
#include "localserver/request_handler.h"
#include "platform/tcp.h"

namespace wickerlane {

inline constexpr std::uint16_t kLocalServerPort = 47892;

struct ServerLimits {
  // Head of a request (start line and fields); beyond it the reply is 431.
  // It also bounds what the server holds of a body's framing at once: one
  // chunk's size line with its extensions, and the trailer fields (beyond it,
  // 400).
  std::size_t maxHeadBytes = 1'048'576 + 4'096;
  // Body of a request: far above a base64 photo or screenshot; beyond it the
  // reply is 413 and the body is not read further.
  std::size_t maxBodyBytes = 64u << 20;
  // All bodies in flight at once. A body is read into its envelope as it
  // arrives, so each one holds at most its length (its envelope's fields, the
  // ciphertext above all) and is charged that, from its declared length
  // before it is read or chunk by chunk. 256 MiB admits four bodies of the
  // largest size, or sixteen 16 MiB screenshots, at the same moment; a phone
  // sends one at a time. A request whose body would pass it is answered 503
  // with Retry-After before its body is read.
  std::size_t bodyBudgetBytes = 256u << 20;
  // Of it, what one host (an IPv4 address, an IPv6 /64) holds at most: a
  // quarter, one body of the largest size or three 16 MiB screenshots at
  // once, so that a few hosts that trickle bodies cannot spend it all.
  std::size_t bodyBudgetPerHostBytes = 64u << 20;
  std::chrono::seconds retryAfter = std::chrono::seconds(2);
  // Connections served at once; more wait in the listen backlog, so that
  // hosts cannot exhaust the program's threads and memory. When all are
  // taken, a connection that waits for its next request makes room first.
  std::size_t maxConnections = 128;
  // Connections served at once for one peer address: one host cannot take
  // every slot. Past it, the peer's own waiting connection makes room, or the
  // new one is closed.
  std::size_t maxConnectionsPerPeer = 16;
  // A connection on which no byte moves for this long, while a request is
  // read, between requests or while a reply is written, is closed. A slow
  // upload that keeps sending is never cut, and the delivery handler's time
  // is never limited.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // A request head must be whole this long after its first byte (else 408),
  // however the bytes trickle.
  std::chrono::milliseconds headDeadline = std::chrono::seconds(10);
  // Of the connections, these are kept for loopback peers (the pairing page,
  // a local client): the network cannot shut this computer out.
  std::size_t loopbackSlots = 8;
  // A body that arrives slower than this floor, judged over its last
  // `uploadWindow` once it has been arriving for `uploadJudgedAfter`, is cut
  // (408) when, and only when, a new connection or body needs its room: a
  // phone on weak Wi-Fi is never cut while nobody else waits. 16 KiB/s is
  // about a tenth of the slowest Wi-Fi a phone still uses and sends a 2 MB
  // screenshot in two minutes; a trickle of a byte every 20 s is far below.
  std::size_t uploadFloorBytesPerSecond = 16 * 1024;
  std::chrono::milliseconds uploadWindow = std::chrono::seconds(30);
  std::chrono::milliseconds uploadJudgedAfter = std::chrono::seconds(5);
  // After the last reply (a refusal above all), what the peer still sends is
  // read and dropped for at most this long (and 64 KiB), then the connection
  // closes: a peer that keeps sending cannot keep its slot with it.
  std::chrono::milliseconds drainTime = platform::TcpConnection::kDrainTime;
};

// What the two routes serve.
struct LocalRoutes {
  HandleEnvelope handleEnvelope;  // "/handoff", with the source "LOCAL"
  // Every other path, for the loopback page only. Made once, by the serving
  // task before it takes its first connection (the first request waits in
  // the backlog meanwhile), so that making the QR code does not delay the
  // banner.
  std::function<std::string()> makePage;
};

// The bodies held at once, against their bound and each host's. Any task.
class BodyBudget {
 public:
  BodyBudget(std::size_t bound, std::size_t perHostBound) : bound_(bound), perHostBound_(perHostBound) {}
  // Takes `bytes` of the bound for `host` (PeerAddress::host()); false (and
  // nothing taken) when they are not left, overall or for the host.
  bool take(const platform::PeerAddress& host, std::size_t bytes);
  // As take, waiting until `deadline` for bytes given back.
  bool takeBy(const platform::PeerAddress& host, std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  void give(const platform::PeerAddress& host, std::size_t bytes);
  std::size_t used() const;

 private:
  struct HostHash {
    std::size_t operator()(const platform::PeerAddress& a) const;
  };
  const std::size_t bound_;
  const std::size_t perHostBound_;
  bool takeLocked(const platform::PeerAddress& host, std::size_t bytes);
  mutable std::mutex mutex_;  // guards used_ and byHost_
  std::condition_variable given_;
  std::size_t used_ = 0;
  std::unordered_map<platform::PeerAddress, std::size_t, HostHash> byHost_;  // only hosts holding some
};

// Where a connection stands, for the acceptor that makes room: waiting for a
// request (it may be closed to make room), reading or answering one, or
// chosen to be closed.
enum class ConnectionPhase : std::uint8_t { Waiting, Busy, Closing };

// What the server follows of one connection while it is served: its phase,
// and the body it is reading, whose speed is judged by its bytes since the
// start of a window (steady-clock milliseconds). Written by the connection's
// task, read by the one that makes room.
struct ConnectionState {
  std::atomic<ConnectionPhase> phase{ConnectionPhase::Waiting};
  std::atomic<bool> uploading{false};
  std::atomic<std::int64_t> bodyStartMs{0};
  std::atomic<std::int64_t> windowStartMs{0};
  std::atomic<std::uint64_t> windowStartBytes{0};
  std::atomic<std::uint64_t> bodyBytes{0};
  std::atomic<bool> cutAsSlow{false};  // set by the one that makes room: answer 408 and end
  // Kept by the connection's task alone: where the next window starts.
  std::int64_t markMs = 0;
  std::uint64_t markBytes = 0;
};

// Makes room in the body budget for `host`'s next body by cutting the
// slowest upload below the floor; true when one was cut (its budget comes
// back once its connection has ended). Any task.
using BudgetRoomMaker = std::function<bool()>;

// The program's HTTP/1.1 server: "/handoff" takes envelopes from any peer;
// every other path is the pairing page, served only to a loopback peer that
// names the loopback page in its Host header (127.0.0.1, localhost or [::1],
// with this server's port or none), so that no other web site can read the
// key through the user's browser by pointing a name of its own at
// 127.0.0.1. Keep-alive, pipelining, chunked bodies, "Expect: 100-continue"
// and HEAD are served; a path that is not canonical is redirected (301). A
// request to any path but "/handoff" is answered without its body, and a
// connection whose body was left unread ends after the reply.
//
// Each connection is served on a thread of its own, within the bounds of
// ServerLimits: what any peer can make the server hold, and for how long, is
// bounded whatever it sends.
class LocalServer {
 public:
  LocalServer(platform::TcpListener listener, LocalRoutes routes, ServerLimits limits = {});
  // Stops serving: closes the listener, cuts open connections and joins
  // every thread. The program itself never stops its server.
  ~LocalServer();

  // Starts serving on a task of its own and returns at once.
  void start();
  std::uint16_t port() const { return listener_.port(); }

 private:
  struct Slot;
  struct Admission;
  struct Parked;
  void runLocalServer();
  void serveParked();
  void launch(Slot* slot, platform::TcpConnection connection);
  // A slot for the connection, waiting only while room that was made comes
  // free; nullptr when none can be had now (or never, with `refused`).
  Slot* admit(std::unique_lock<std::mutex>& lock, const Admission& a, bool& refused);
  Slot* freeSlotFor(const Admission& a);
  bool roomComing(const Admission& a) const;
  bool makeRoom(const Admission* forPeer, bool networkOnly);
  bool cutSlowestUpload(bool networkOnly);
  std::size_t count(const std::function<bool(const Slot&)>& which) const;

  platform::TcpListener listener_;
  const LocalRoutes routes_;
  RequestContext context_;  // its page written once by the serving task before any connection
  const ServerLimits limits_;
  BodyBudget budget_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex slotsMutex_;  // guards which slot is busy and for which peer, and parked_
  std::condition_variable slotFreed_;
  std::list<Parked> parked_;  // accepted, waiting for a slot (bounded)
  std::atomic<bool> stopping_{false};
  std::jthread acceptor_;
  std::jthread parkedServer_;
};

// Serves every request of one connection until it ends; what each connection
// task of LocalServer runs. Any task; throws only what the C++ runtime
// throws (memory), which the caller catches. `state`, when given, follows
// the connection (its phase, its body's speed; a body cut as slow is
// answered 408); `makeBudgetRoom`, when given, is asked once before a body
// is refused for want of budget.
void serveHttpConnection(platform::TcpConnection& connection, const RequestContext& context,
                         const ServerLimits& limits, BodyBudget& budget, ConnectionState* state = nullptr,
                         const BudgetRoomMaker& makeBudgetRoom = {});

}  // namespace wickerlane
