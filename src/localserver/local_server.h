#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "delivery/delivery_handler.h"
#include "localserver/admission.h"
#include "localserver/connection_loop.h"
#include "localserver/request_handler.h"
#include "platform/tcp.h"

namespace wickerlane {

inline constexpr std::uint16_t kLocalServerPort = 47892;

// What the two routes serve.
struct LocalRoutes {
  HandleEnvelope handleEnvelope;  // "/handoff", with the source "LOCAL"
  // Every other path, for the loopback page only. Made once, by the serving
  // task before it takes its first connection (the first request waits in
  // the backlog meanwhile), so that making the QR code does not delay the
  // banner.
  std::function<std::string()> makePage;
};

// The program's HTTP/1.1 server: "/handoff" takes envelopes from any peer;
// every other path is the pairing page, served only to a loopback peer of
// this account that names the loopback page in its Host header (127.0.0.1,
// localhost or [::1], with this server's port or none), so that no other web
// site can read the key through the user's browser by pointing a name of its
// own at 127.0.0.1. Keep-alive, pipelining, chunked bodies, "Expect:
// 100-continue" and HEAD are served; a path that is not canonical is
// redirected (301). A request to any path but "/handoff" is answered without
// its body, and a connection whose body was left unread ends after the reply.
//
// Its model:
// - One task accepts, and asks the Admission what becomes of each
//   connection: served in a slot, parked (its socket only), or closed.
// - Each slot's connection is served on a task of its own
//   (serveHttpConnection), which tells the Admission where it stands and
//   obeys it; when its connection ends, the same task serves the parked one
//   the Admission hands it. The connections block in reads and writes
//   bounded by their limits; the delivery handler runs on them too.
// - One task ticks the Admission while some are parked, so that room is
//   made for them and those that waited too long go.
// - Every decision (slots, parking, body budget, who is cut) is the
//   Admission's, under its one lock; a cut is a shutdown of the chosen
//   socket, made under that lock while the socket is still its task's.
// Within the bounds of ServerLimits: what any peer can make the server hold,
// and for how long, is bounded whatever it sends.
//
// It owns the listener; the routes' functions are called on the connection
// tasks, several at once, and must be safe for that (the delivery handler
// is). A failure to serve is the peer's and ends its connection; nothing is
// reported.
class LocalServer {
 public:
  LocalServer(platform::TcpListener listener, LocalRoutes routes, ServerLimits limits = {});
  // Stops serving: closes the listener, cuts open connections and joins
  // every task. The program itself never stops its server.
  ~LocalServer();

  // Starts serving on tasks of its own and returns at once. Once only, from
  // the task that made the server.
  void start();
  std::uint16_t port() const { return listener_.port(); }

 private:
  struct Held;
  void runLocalServer();
  void tickWhileParked();
  void serveSlot(Admission::Ticket ticket);

  platform::TcpListener listener_;
  const LocalRoutes routes_;
  RequestContext context_;  // its page written once by the serving task before any connection
  const ServerLimits limits_;
  Admission admission_;
  std::atomic<bool> stopping_{false};
  std::vector<std::jthread> slotTasks_;  // by slot; started and joined by the accepting task alone
  std::jthread acceptor_;
  std::jthread ticker_;
};

}  // namespace wickerlane
