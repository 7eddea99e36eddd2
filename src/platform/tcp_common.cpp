// What both platforms' sockets do alike: the BSD socket structures, and the
// drain on top of their own reads.
#include "platform/tcp_common.h"

#include <algorithm>
#include <cstring>

namespace wickerlane::platform {

namespace bsd {

PeerAddress peerAddressOf(const sockaddr_storage& address) {
  PeerAddress peer;
  // An IPv4 peer comes back in its IPv4-mapped form, so it compares equal to the same peer seen
  // through a dual-stack IPv6 socket.
  if (address.ss_family == AF_INET) {
    std::uint8_t v4[4];
    std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
    return PeerAddress::fromIPv4(v4);
  }
  if (address.ss_family == AF_INET6) {
    std::memcpy(peer.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, 16);
  }
  return peer;
}

std::size_t listenAddress(int family, bool allAddresses, std::uint16_t port, sockaddr_storage& storage) {
  // Zeroing the whole storage first matters: the mapped loopback sets only bytes 10, 11, 12 and
  // 15, and bytes 0–9, 13 and 14 must stay zero to form ::ffff:127.0.0.1.
  storage = {};
  if (family == AF_INET6) {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    if (allAddresses) {
      address.sin6_addr = in6addr_any;
    } else {
      // IPv4's loopback only, as ::ffff:127.0.0.1.
      address.sin6_addr.s6_addr[10] = address.sin6_addr.s6_addr[11] = 0xFF;
      address.sin6_addr.s6_addr[12] = 127;
      address.sin6_addr.s6_addr[15] = 1;
    }
    // The caller passes this length to the bind call, so it must match the family written, not
    // sizeof storage.
    return sizeof address;
  }
  auto& address = reinterpret_cast<sockaddr_in&>(storage);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(allAddresses ? INADDR_ANY : INADDR_LOOPBACK);
  return sizeof address;
}

std::uint16_t portOf(const sockaddr_storage& address) {
  // Any family other than AF_INET6 is read as sockaddr_in.
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace bsd

Result<TcpListener> TcpListener::listenOnAllAddresses(std::uint16_t port) { return listenOn(true, port); }

Result<TcpListener> TcpListener::listenOnLoopback(std::uint16_t port) { return listenOn(false, port); }

TcpConnection::~TcpConnection() {
  if (socket_ != kNoSocket) bsd::closeSocket(socket_);
}

void TcpConnection::closeGracefully(std::chrono::milliseconds drainTime) {
  if (socket_ == kNoSocket) return;
  // Sending is shut before the drain, so the peer sees the end of the stream while its leftover
  // bytes are read.
  bsd::shutdownSending(socket_);
  drainPeer(drainTime);
  bsd::closeSocket(socket_);
  // Marking the handle closed keeps the destructor from closing it again and makes a second call
  // return at once.
  socket_ = kNoSocket;
}

TcpListener::~TcpListener() {
  if (socket_ != kNoSocket) bsd::closeSocket(socket_);
}

void TcpConnection::drainPeer(std::chrono::milliseconds drainTime) {
  // Each read waits at most this long for the peer's next bytes: a peer
  // that has nothing more in flight is let go at once.
  constexpr std::chrono::milliseconds kQuietPeer{500};
  const auto deadline = std::chrono::steady_clock::now() + drainTime;
  char sink[16384];
  std::size_t drained = 0;
  // With full reads of 16384 bytes, four reads reach the 65536 cap; the last read asks only for
  // what is left.
  while (drained < kDrainBytes) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const IoResult r = readSome(sink, std::min(sizeof sink, kDrainBytes - drained), std::min(left, kQuietPeer));
    if (r.timedOut || r.failed || r.bytes == 0) return;
    drained += r.bytes;
  }
}

}  // namespace wickerlane::platform
