// What the POSIX and the Winsock bodies of tcp.h share: the structures of
// the BSD socket interface, in which the two agree. Only those two bodies
// and tcp_common.cpp include this header; what differs (the calls' types,
// error numbers, flags, closing) stays in each body.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>

#include "platform/tcp.h"

namespace wickerlane::platform::bsd {

// The peer's address as getpeername wrote it; the zero address for a family
// that is neither IPv4 nor IPv6.
PeerAddress peerAddressOf(const sockaddr_storage& address);

// The address a listening socket of `family` (AF_INET6 or AF_INET) binds:
// the family's any address, or else IPv4's loopback (for IPv6 in its
// IPv4-mapped form), on `port`. Returns the address's length.
std::size_t listenAddress(int family, bool allAddresses, std::uint16_t port, sockaddr_storage& storage);

// The port of an IPv4 or IPv6 address, in host order.
std::uint16_t portOf(const sockaddr_storage& address);

// Each platform's own: closes the socket (close, closesocket), and ends
// its sending side, so that the peer reads the end of the stream.
void closeSocket(SocketHandle socket);
void shutdownSending(SocketHandle socket);

}  // namespace wickerlane::platform::bsd
