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

#include "delivery/delivery_handler.h"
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
// every other path is the pairing page, served only to a loopback peer that
// names the loopback page in its Host header (127.0.0.1, localhost or [::1],
// with this server's port or none), so that no other web site can read the
// key through the user's browser by pointing a name of its own at
// 127.0.0.1. Keep-alive, pipelining, chunked bodies, "Expect: 100-continue"
// and HEAD are served; a path that is not canonical is redirected (301). A
// request to any path but "/handoff" is answered without its body, and a
// connection whose body was left unread ends after the reply.
//
// This class keeps the connection slots: one task accepts, each admitted
// connection is served on a thread of its own by serveHttpConnection, and a
// connection that finds no slot is parked (its socket only) and served by a
// second task as slots come free. Within the bounds of ServerLimits: what
// any peer can make the server hold, and for how long, is bounded whatever
// it sends.
//
// It owns the listener; the routes' functions are called on the connection
// threads, several at once, and must be safe for that (the delivery
// handler is). A failure to serve is the peer's and ends its connection;
// nothing is reported.
class LocalServer {
 public:
  LocalServer(platform::TcpListener listener, LocalRoutes routes, ServerLimits limits = {});
  // Stops serving: closes the listener, cuts open connections and joins
  // every thread. The program itself never stops its server.
  ~LocalServer();

  // Starts serving on tasks of its own and returns at once. Once only, from
  // the task that made the server.
  void start();
  std::uint16_t port() const { return listener_.port(); }

 private:
  struct Slot;
  struct Admission;
  struct Parked;
  void runLocalServer();
  void serveParked();
  // Serves the connection in `slot` on a task of its own; takes slotsMutex_.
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

}  // namespace wickerlane
