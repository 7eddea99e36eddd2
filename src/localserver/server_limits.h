#pragma once

#include <chrono>
#include <cstddef>

#include "platform/tcp.h"

namespace wickerlane {

// What any peer can make the local server hold, and for how long.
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
  // ciphertext above all) and is charged that before it is read: its
  // declared length, or chunk by chunk, so that the bound holds at every
  // moment. 256 MiB admits four bodies of the largest size, or sixteen
  // 16 MiB screenshots, at the same moment; a phone sends one at a time. A
  // body that finds no room makes it (see finishWithin), else it is answered
  // 503 with Retry-After before it is read.
  std::size_t bodyBudgetBytes = 256u << 20;
  // Of it, what one host holds at most: a quarter, one body of the largest
  // size or three 16 MiB screenshots at once.
  std::size_t bodyBudgetPerHostBytes = 64u << 20;
  std::chrono::seconds retryAfter = std::chrono::seconds(2);
  // Connections served at once; more are parked (their socket alone) until
  // room comes, so that hosts cannot exhaust the program's threads and memory.
  std::size_t maxConnections = 128;
  // Connections served at once for one host: one host cannot take every
  // slot. Past it, the host's own idle connection makes room, or the new one
  // is closed.
  std::size_t maxConnectionsPerPeer = 16;
  // Of the connections, these are kept for loopback peers of this program's
  // own account (the pairing page, a local client): the network and the
  // computer's other accounts cannot shut the user out.
  std::size_t loopbackSlots = 8;
  // A connection on which no byte moves for this long, while a request is
  // read, between requests or while a reply is written, is closed. The
  // delivery handler's time is never limited.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // A request head must be whole this long after its first byte (else 408),
  // however the bytes trickle.
  std::chrono::milliseconds headDeadline = std::chrono::seconds(10);
  // When a connection or a body needs room that is not there, room is made
  // by cutting what holds it for the least purpose: first a connection idle
  // between requests or still sending its head after a second, then the
  // upload or reply that would take longest to end at its recent rate
  // (judged over the last `progressWindow`, once it has run
  // `progressJudgedAfter`; one on which nothing moved for that long is
  // stalled and would never end), whatever that rate. One that would end within
  // `finishWithin` is let finish: a live reader takes any reply of this
  // server (the page, an error, a hand-off's answer) in well under a second,
  // and 10 s lets a phone on weak Wi-Fi finish; a body declared at 64 MiB
  // and sent at 24 KiB/s would take 45 minutes. Nobody is cut while nobody
  // waits.
  std::chrono::milliseconds finishWithin = std::chrono::seconds(10);
  std::chrono::milliseconds progressWindow = std::chrono::seconds(10);
  std::chrono::milliseconds progressJudgedAfter = std::chrono::seconds(2);
  // Requests read ahead of their replies on one connection (pipelined): past
  // it the connection ends after the replies so far, so that a peer that
  // does not read cannot make the server write for ever.
  std::size_t maxPipelined = 8;
  // After the last reply (a refusal above all), what the peer still sends is
  // read and dropped for at most this long (and 64 KiB), then the connection
  // closes: a peer that keeps sending cannot keep its slot with it.
  std::chrono::milliseconds drainTime = platform::TcpConnection::kDrainTime;
};

}  // namespace wickerlane
