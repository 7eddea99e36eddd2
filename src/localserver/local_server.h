#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "delivery/delivery_handler.h"
#include "localserver/http_routing.h"
#include "platform/tcp.h"

namespace wickerlane {

inline constexpr std::uint16_t kLocalServerPort = 47892;

struct ServerLimits {
  // Head of a request (start line and fields); beyond it the reply is 431.
  std::size_t maxHeadBytes = 1'048'576 + 4'096;
  // Body of a request: far above a base64 photo or screenshot; beyond it the
  // reply is 413 and the body is not read further.
  std::size_t maxBodyBytes = 64u << 20;
  // Connections served at once; more wait in the listen backlog, so that
  // one host cannot exhaust the program's threads and memory.
  std::size_t maxConnections = 128;
  // A connection on which no byte moves for this long, while a request is
  // read, between requests or while a reply is written, is closed. A slow
  // upload that keeps sending is never cut, and the delivery handler's time
  // is never limited.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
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

// The program's HTTP/1.1 server: "/handoff" takes envelopes from any peer;
// every other path is the pairing page, served only to a loopback peer that
// names the loopback page in its Host header (127.0.0.1, localhost or [::1],
// with this server's port or none), so that no other web site can read the
// key through the user's browser by pointing a name of its own at
// 127.0.0.1. Keep-alive, pipelining, chunked bodies, "Expect: 100-continue"
// and HEAD are served; a path that is not canonical is redirected (301).
//
// Each connection is served on a thread of its own.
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
  void runLocalServer();
  void serveConnection(platform::TcpConnection& connection);

  platform::TcpListener listener_;
  const LocalRoutes routes_;
  std::string pageHtml_;  // written once by the serving task before any connection
  const ServerLimits limits_;
  std::unique_ptr<Slot[]> slots_;
  std::counting_semaphore<> freeSlots_;
  std::atomic<bool> stopping_{false};
  std::jthread acceptor_;
};

// Serves every request of one connection until it ends; what each connection
// task of LocalServer runs. Any task; throws only what the C++ runtime
// throws (memory), which the caller catches.
void serveHttpConnection(platform::TcpConnection& connection, const HandleEnvelope& handleEnvelope,
                         const std::string& pageHtml, std::uint16_t ownPort, const ServerLimits& limits);

}  // namespace wickerlane
