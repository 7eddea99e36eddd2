#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "localserver/body_budget.h"
#include "localserver/request_handler.h"
#include "platform/tcp.h"

namespace wickerlane {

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

// Serves every request of one connection until it ends (the peer closed it,
// a request could not be read, the idle limit passed, or a reply said
// "close"); what each connection task of LocalServer runs. Each request is
// answered by handleHttpRequest with `context`; what the peer sends after
// the last reply is drained within the limits, and the connection is closed
// gracefully. Nothing is returned: every failure is the peer's and ends its
// connection. Throws only what the C++ runtime throws (memory), which the
// caller catches.
//
// The connection, `context`, `limits` and `budget` stay the caller's and
// must outlive the call; what a body holds of `budget` is given back before
// it returns. `state`, when given, follows the connection (its phase, its
// body's speed; a body cut as slow is answered 408) and may be read by
// other tasks meanwhile; `makeBudgetRoom`, when given, is asked once before
// a body is refused for want of budget. Any task, one per connection.
void serveHttpConnection(platform::TcpConnection& connection, const RequestContext& context,
                         const ServerLimits& limits, BodyBudget& budget, ConnectionState* state = nullptr,
                         const BudgetRoomMaker& makeBudgetRoom = {});

}  // namespace wickerlane
