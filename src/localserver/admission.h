#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "localserver/server_limits.h"
#include "platform/tcp.h"

namespace wickerlane {

using ServerClock = std::chrono::steady_clock;

// The address one peer is counted as: an IPv4 address whole; an IPv6
// address by its /64, which one host or one customer's network holds whole,
// except a link-local one or one in the /64 of the address it came to (a
// neighbour on the same link, as the phone is), which counts whole, so that a
// neighbour cannot take the phone's share.
platform::PeerAddress countedHost(const platform::PeerAddress& peer, const platform::PeerAddress& local);

// Who a new connection is from.
struct Arrival {
  platform::PeerAddress peer;
  platform::PeerAddress local;  // the address it came to
  bool ownLoopback = false;     // a loopback peer of this program's own account
  bool requestWaiting = false;  // bytes of its request are in its socket already
  std::uintptr_t token = 0;     // what the cutter knows it by
};

// Where a connection stands, as its task tells it.
enum class Stage : std::uint8_t {
  Idle,      // waiting for its next request
  Head,      // reading a request head
  Body,      // reading a body
  Handling,  // its request is being handled (the delivery handler): never cut
  Reply,     // writing a reply
  Closing,   // ending: its slot comes free within the drain
};

// Who is served, parked, given body budget, cut or refused: every such rule
// of the local server, decided here alone under one lock, from what the
// connection tasks tell it and from its clock. It never touches a socket
// itself: a connection chosen to be cut is handed to the cutter, under the
// lock, so that its token stays valid meanwhile (a task forgets its token,
// by `closing`, before it closes the socket). Any task.
class Admission {
 public:
  // How a chosen connection is cut, by its token.
  struct Cutter {
    std::function<void(std::uintptr_t)> close;        // wakes its task, which ends the connection
    std::function<void(std::uintptr_t)> stopReading;  // its body's reading ends; its task answers 408
    std::function<bool(std::uintptr_t)> requestPending;  // bytes of a request have come: not idle
  };
  // What a parked connection is to the one who parked it; dropped (closed)
  // when it is refused or waited too long.
  struct Parcel {
    virtual ~Parcel() = default;
  };
  // A connection to serve now, in `slot`.
  struct Ticket {
    std::size_t slot = 0;
    std::unique_ptr<Parcel> parcel;
  };
  enum class Verdict { Served, Parked, Refused };
  struct Arrived {
    Verdict verdict = Verdict::Refused;
    std::optional<Ticket> ticket;  // when served
  };
  enum class Budget { Granted, Coming, Refused };

  Admission(const ServerLimits& limits, std::function<ServerClock::time_point()> now, Cutter cutter);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A new connection: served in a slot, parked until one can be had (room
  // is made for it at once where it can be), or refused (closed).
  Arrived arrive(const Arrival& arrival, std::unique_ptr<Parcel> parcel);
  // The slot's connection has ended and its socket is closed: the slot is
  // free, or given at once to the parked connection it fits, to be served by
  // the same task. What the slot held of the budget must be given back.
  std::optional<Ticket> leave(std::size_t slot);
  // Every little while, while some are parked: those parked longer than the
  // idle limit are dropped, and room is made for the rest.
  void tick();

  // From the connection's task.
  void stage(std::size_t slot, Stage stage);
  // The first bytes of the next request have come: false when the
  // connection was chosen to be cut before (it then ends, unanswered).
  bool requestComing(std::size_t slot);
  // A body or reply of `expected` bytes (0: not known) begins, `moved` of
  // them moved already; its bytes as they move.
  void progressBegins(std::size_t slot, Stage stage, std::uint64_t expected, std::uint64_t moved = 0);
  void progress(std::size_t slot, std::uint64_t bytes);
  // True when the body being read was cut to make room (answer 408).
  bool wasCut(std::size_t slot);
  // The socket is about to be closed: the token is forgotten.
  void closing(std::size_t slot);

  // Takes `bytes` of the body budget for the slot's host. Coming: room is
  // being made (an upload cut), wait for it with awaitBudget.
  Budget takeBudget(std::size_t slot, std::uint64_t bytes);
  bool awaitBudget(std::size_t slot, std::uint64_t bytes, ServerClock::time_point deadline);
  void giveBudget(std::size_t slot);

  // For the task that ticks: blocks while nothing is parked, then for
  // `recheck`; false once stopped.
  bool waitForParked(std::chrono::milliseconds recheck);
  // Cuts every connection and drops the parked ones; from here on, every
  // new one is refused and no slot is handed on. Once, when the server stops.
  void stop();

  std::size_t budgetUsed() const;
  std::size_t parked() const;

 private:
  // A parked connection.
  struct Waiting {
    Arrival from;
    platform::PeerAddress host;
    ServerClock::time_point since;
    std::unique_ptr<Parcel> parcel;
  };
  // A slot, and what is known of the connection it serves.
  struct Record {
    bool busy = false;
    Arrival from;
    platform::PeerAddress host;
    Stage stage = Stage::Idle;
    ServerClock::time_point since;  // of the stage
    bool cut = false;               // its body was cut to make room
    bool tokenValid = false;
    // The body or reply moving, and its rate: over a window that moves on
    // each time its length has passed, starting where the last one did, so
    // that it covers between one and two lengths of the latest bytes.
    std::uint64_t expected = 0, moved = 0;
    ServerClock::time_point movingSince, windowStart, mark, lastMoved;
    std::uint64_t windowStartBytes = 0, markBytes = 0;
    std::size_t budgetHeld = 0;
    std::size_t budgetPromised = 0;  // room being made for its body
  };
  bool fits(const Waiting& w) const;
  std::size_t hostCount(const platform::PeerAddress& host) const;
  std::size_t serving(bool reservedToo) const;
  std::optional<std::size_t> freeSlot() const;
  Ticket seat(std::size_t slot, Waiting w);
  // One connection cut to make room, of the network alone unless
  // `anyone`; of `host` alone when given, and then only an idle one.
  bool cutOne(bool anyone, const platform::PeerAddress* host);
  void makeRoom();
  bool takeLocked(Record& r, std::size_t bytes);
  void promise(Record& r, std::size_t bytes);
  std::size_t hostBudget(const platform::PeerAddress& host) const;
  std::uint64_t bytesLeft(const Record& r) const;
  std::optional<double> secondsToEnd(const Record& r, ServerClock::time_point now) const;

  const ServerLimits limits_;
  const std::function<ServerClock::time_point()> now_;
  const Cutter cutter_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Record> slots_;
  std::deque<Waiting> parked_;
  std::size_t budgetUsed_ = 0;
  std::size_t budgetPromised_ = 0;  // the records' budgetPromised, summed
  bool stopped_ = false;
};

}  // namespace wickerlane
