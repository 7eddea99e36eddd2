#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix_error.h"
#include "platform/tcp.h"
#include "platform/tcp_common.h"

namespace wickerlane::platform {
namespace {

constexpr int kListenBacklog = 1024;  // connections beyond the served ones wait here

Failure socketError(const char* what) { return posixError(what, errno); }

int fdOf(SocketHandle socket) { return static_cast<int>(socket); }

// Waits until the descriptor is ready; false on timeout.
bool waitReady(int fd, short events, std::chrono::milliseconds idle) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(idle.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read or write report it
  }
}

}  // namespace

void bsd::closeSocket(SocketHandle socket) { ::close(fdOf(socket)); }
void bsd::shutdownSending(SocketHandle socket) { ::shutdown(fdOf(socket), SHUT_WR); }

TcpConnection::IoResult TcpConnection::readSome(void* data, std::size_t size, std::chrono::milliseconds idle) {
  for (;;) {
    if (!waitReady(fdOf(socket_), POLLIN, idle)) return {0, true, false};
    const ssize_t n = ::recv(fdOf(socket_), data, size, 0);
    if (n >= 0) return {static_cast<std::size_t>(n), false, false};
    if (errno == EINTR || errno == EAGAIN) continue;
    return {0, false, true};
  }
}

bool TcpConnection::waitReadable(std::chrono::milliseconds idle) { return waitReady(fdOf(socket_), POLLIN, idle); }

TcpConnection::IoResult TcpConnection::writeSome(const void* data, std::size_t size,
                                                 std::chrono::milliseconds idle) {
  // The send goes first: the socket nearly always has room, and waiting is
  // only for when it has none.
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error here, never a signal.
    const ssize_t n = ::send(fdOf(socket_), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {static_cast<std::size_t>(n), false, false};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, false, true};
    if (!waitReady(fdOf(socket_), POLLOUT, idle)) return {0, true, false};
  }
}

TcpEnds TcpConnection::ends() const {
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(fdOf(socket_), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fdOf(socket_), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return {};
  }
  return {{bsd::peerAddressOf(local), bsd::portOf(local)}, {bsd::peerAddressOf(peer), bsd::portOf(peer)}};
}

void TcpConnection::shutdownHandle(SocketHandle socket) { ::shutdown(fdOf(socket), SHUT_RDWR); }

void TcpConnection::stopReading(SocketHandle socket) { ::shutdown(fdOf(socket), SHUT_RD); }

bool socketHasPendingBytes(SocketHandle socket) {
  char byte;
  const ssize_t n = ::recv(fdOf(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

bool socketIsConnected(SocketHandle socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getpeername(fdOf(socket), reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

namespace {

// A listening socket of `family` on the any address (or IPv4's loopback),
// and its port; the failure's errno.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
  int error = 0;
};

Listening listenFamily(int family, bool allAddresses, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, 0, errno};
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv4 peers too
  sockaddr_storage storage;
  socklen_t size = static_cast<socklen_t>(bsd::listenAddress(family, allAddresses, port, storage));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, kListenBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    return {-1, 0, error};
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  return {fd, bsd::portOf(storage), 0};
}

}  // namespace

// Where the system has no IPv6 (a kernel started with ipv6.disable=1), the
// dual-stack socket cannot be made or bound: IPv4 alone.
Result<TcpListener> TcpListener::listenOn(bool allAddresses, std::uint16_t port) {
  Listening l = listenFamily(AF_INET6, allAddresses, port);
  if (l.fd < 0 && (l.error == EAFNOSUPPORT || l.error == EPROTONOSUPPORT || l.error == EADDRNOTAVAIL)) {
    l = listenFamily(AF_INET, allAddresses, port);
  }
  if (l.fd < 0) return posixError("listen", l.error);
  return TcpListener(static_cast<SocketHandle>(l.fd), l.port);
}

Result<TcpConnection> TcpListener::accept() {
  for (;;) {
    const int fd = ::accept4(fdOf(socket_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return TcpConnection(static_cast<SocketHandle>(fd));
    }
    // A connection that went away before it was taken, or a passing lack of
    // resources, is no reason to stop serving.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::poll(nullptr, 0, 100);
      continue;
    }
    return socketError("accept");
  }
}

void TcpListener::close() { ::shutdown(fdOf(socket_), SHUT_RDWR); }

}  // namespace wickerlane::platform
