/*
 * Accepts connections on one thread and asks the Admission whether each is served in a slot,
 * parked or closed. Each slot gets its own thread, which serves its connection and then keeps
 * serving whatever parked ticket the Admission hands back when it leaves the slot. A ticker thread
 * calls admission_.tick() while connections are parked. Connections travel through the Admission
 * as Held parcels. The Admission reaches their sockets only by raw handle, through the cutter.
 */
#include "localserver/local_server.h"

namespace wickerlane {
namespace {

// How often room is made again while some are parked: an upload or reply
// may have slowed, or a head stalled, meanwhile.
constexpr std::chrono::milliseconds kParkedRecheck{250};

// The cutter lets the Admission shut down a socket, stop reading from it or check it for waiting
// bytes by handle alone, without owning the connection.
Admission::Cutter socketCutter() {
  return {[](std::uintptr_t token) { platform::TcpConnection::shutdownHandle(token); },
          [](std::uintptr_t token) { platform::TcpConnection::stopReading(token); },
          [](std::uintptr_t token) { return platform::socketHasPendingBytes(token); }};
}

}  // namespace

struct LocalServer::Held : Admission::Parcel {
  explicit Held(platform::TcpConnection c) : connection(std::move(c)) {}
  platform::TcpConnection connection;
};

// There is one thread object per slot index, so a ticket's slot picks its thread.
LocalServer::LocalServer(platform::TcpListener listener, LocalRoutes routes, ServerLimits limits)
    : listener_(std::move(listener)),
      routes_(std::move(routes)),
      limits_(limits),
      admission_(limits, [] { return ServerClock::now(); }, socketCutter()),
      slotTasks_(limits.maxConnections) {
  context_.handleEnvelope = routes_.handleEnvelope;
  context_.ownPort = listener_.port();
}

// The order matters: closing the listener unblocks accept(), and the acceptor is joined before the
// Admission stops, so no new arrival races the stop. Slot threads are joined last, once nothing
// can start or replace them.
LocalServer::~LocalServer() {
  stopping_ = true;
  listener_.close();
  if (acceptor_.joinable()) acceptor_.join();
  admission_.stop();
  if (ticker_.joinable()) ticker_.join();
  for (auto& task : slotTasks_) {
    if (task.joinable()) task.join();
  }
}

void LocalServer::start() {
  acceptor_ = std::jthread([this] { runLocalServer(); });
  ticker_ = std::jthread([this] { tickWhileParked(); });
}

// The same thread serves each ticket. Budget and slot state are returned to the Admission before
// the graceful close, and leave() may then hand over a parked connection to serve next.
void LocalServer::serveSlot(Admission::Ticket ticket) {
  for (;;) {
    auto& held = static_cast<Held&>(*ticket.parcel);
    try {
      serveHttpConnection(held.connection, context_, limits_, admission_, ticket.slot);
    } catch (...) {
      // Nothing of one connection may end the server: drop it.
    }
    admission_.giveBudget(ticket.slot);
    admission_.closing(ticket.slot);
    held.connection.closeGracefully(limits_.drainTime);
    // The finished connection is released before leave(), so the slot never holds two connections.
    ticket.parcel.reset();
    auto next = admission_.leave(ticket.slot);
    if (!next) return;
    ticket = std::move(*next);
  }
}

void LocalServer::runLocalServer() {
  // The page is built before the first accept, so context_ is complete before any slot thread
  // reads it.
  context_.pageHtml = routes_.makePage();
  for (;;) {
    auto connection = listener_.accept();
    // A connection accepted while stopping is dropped rather than admitted.
    if (!connection || stopping_) return;  // the listener failed for good
    const platform::TcpEnds ends = connection->ends();
    Arrival arrival;
    arrival.peer = ends.peer.address;
    arrival.local = ends.local.address;
    arrival.ownLoopback =
        ends.peer.address.isLoopback() && context_.peerAccount(ends) == platform::PeerAccount::own;
    arrival.requestWaiting = platform::socketHasPendingBytes(connection->handle());
    arrival.token = connection->handle();
    auto arrived = admission_.arrive(arrival, std::make_unique<Held>(std::move(*connection)));
    if (!arrived.ticket) continue;  // parked, or closed
    std::jthread& task = slotTasks_[arrived.ticket->slot];
    // Any earlier thread of this slot has already left it; joining here reclaims it before reuse.
    if (task.joinable()) task.join();  // it has left the slot, and is ending
    task = std::jthread([this, t = std::move(*arrived.ticket)]() mutable { serveSlot(std::move(t)); });
  }
}

void LocalServer::tickWhileParked() {
  while (admission_.waitForParked(kParkedRecheck)) admission_.tick();
}

}  // namespace wickerlane
