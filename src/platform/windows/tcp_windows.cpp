// Winsock sockets. Reads and writes wait in WSAPoll for at most the idle
// limit; a task that waits there is woken by shutting the socket down, one
// blocked in a call by CancelIoEx, a blocked accept by closing the listener.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>


#include "platform/tcp.h"
#include "platform/tcp_common.h"
#include "platform/windows/windows_error.h"

namespace wickerlane::platform {
namespace {

constexpr int kListenBacklog = SOMAXCONN;  // connections beyond the served ones wait here

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

Failure socketError(const char* what) { return windowsError(what, static_cast<DWORD>(WSAGetLastError())); }

// Waits until the socket is ready; false when the idle time passed first.
// (SO_RCVTIMEO is not used: wine reports its expiry as the peer's end.)
bool waitReady(SOCKET s, short events, std::chrono::milliseconds idle) {
  WSAPOLLFD p{s, events, 0};
  const int n = WSAPoll(&p, 1, static_cast<INT>(std::max<long long>(0, idle.count())));
  return n != 0;  // an error is left to the recv or send to report
}

TcpConnection::IoResult ioResult(int n) {
  if (n >= 0) return {static_cast<std::size_t>(n), false, false};
  const int error = WSAGetLastError();
  if (error == WSAETIMEDOUT) return {0, true, false};
  return {0, false, true};
}

constexpr int kMaxChunk = 1 << 30;

}  // namespace

void bsd::closeSocket(SocketHandle socket) { closesocket(native(socket)); }
void bsd::shutdownSending(SocketHandle socket) { ::shutdown(native(socket), SD_SEND); }

TcpConnection::IoResult TcpConnection::readSome(void* data, std::size_t size, std::chrono::milliseconds idle) {
  if (!waitReady(native(socket_), POLLRDNORM, idle)) return {0, true, false};
  return ioResult(recv(native(socket_), static_cast<char*>(data), static_cast<int>(std::min<std::size_t>(size, kMaxChunk)), 0));
}

bool TcpConnection::waitReadable(std::chrono::milliseconds idle) {
  return waitReady(native(socket_), POLLRDNORM, idle);
}

TcpConnection::IoResult TcpConnection::writeSome(const void* data, std::size_t size, std::chrono::milliseconds idle) {
  if (!waitReady(native(socket_), POLLWRNORM, idle)) return {0, true, false};
  return ioResult(send(native(socket_), static_cast<const char*>(data), static_cast<int>(std::min<std::size_t>(size, kMaxChunk)), 0));
}

TcpEnds TcpConnection::ends() const {
  sockaddr_storage local{}, peer{};
  int localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(native(socket_), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(native(socket_), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return {};
  }
  return {{bsd::peerAddressOf(local), bsd::portOf(local)}, {bsd::peerAddressOf(peer), bsd::portOf(peer)}};
}

void TcpConnection::shutdownHandle(SocketHandle socket) {
  ::shutdown(native(socket), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(native(socket)), nullptr);
}

// Winsock's poll does not wake for the receiving side's shutdown: the read
// ends at the peer's next byte (then reset), or at the idle limit.
void TcpConnection::stopReading(SocketHandle socket) {
  ::shutdown(native(socket), SD_RECEIVE);
  CancelIoEx(reinterpret_cast<HANDLE>(native(socket)), nullptr);
}

bool socketHasPendingBytes(SocketHandle socket) {
  u_long pending = 0;
  return ioctlsocket(native(socket), FIONREAD, &pending) != 0 || pending > 0;
}

bool socketIsConnected(SocketHandle socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  return getpeername(native(socket), reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

namespace {

// A listening socket of `family` on the any address (or IPv4's loopback),
// and its port; the failure's Winsock error.
struct Listening {
  SOCKET s = INVALID_SOCKET;
  std::uint16_t port = 0;
  int error = 0;
};

Listening listenFamily(int family, bool allAddresses, std::uint16_t port) {
  const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {INVALID_SOCKET, 0, WSAGetLastError()};
  const DWORD on = 1, off = 0;
  // No other program may bind the port beside this one (SO_REUSEADDR would
  // let one take its connections on Windows).
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (family == AF_INET6) {  // IPv4 peers too
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  sockaddr_storage storage;
  int size = static_cast<int>(bsd::listenAddress(family, allAddresses, port, storage));
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(s, kListenBacklog) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    return {INVALID_SOCKET, 0, error};
  }
  getsockname(s, reinterpret_cast<sockaddr*>(&storage), &size);
  return {s, bsd::portOf(storage), 0};
}

}  // namespace

// Where the system has no IPv6, the dual-stack socket cannot be made or
// bound: IPv4 alone.
Result<TcpListener> TcpListener::listenOn(bool allAddresses, std::uint16_t port) {
  startWinsock();
  Listening l = listenFamily(AF_INET6, allAddresses, port);
  if (l.s == INVALID_SOCKET &&
      (l.error == WSAEAFNOSUPPORT || l.error == WSAEPROTONOSUPPORT || l.error == WSAEADDRNOTAVAIL)) {
    l = listenFamily(AF_INET, allAddresses, port);
  }
  if (l.s == INVALID_SOCKET) return windowsError("listen", static_cast<DWORD>(l.error));
  return TcpListener(static_cast<SocketHandle>(l.s), l.port);
}

Result<TcpConnection> TcpListener::accept() {
  for (;;) {
    const SocketHandle listening = socket_;
    if (listening == kNoSocket) return fail("accept: the listener is closed");
    const SOCKET s = ::accept(native(listening), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      const DWORD on = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      return TcpConnection(static_cast<SocketHandle>(s));
    }
    // A connection that went away before it was taken, or a passing lack of
    // resources, is no reason to stop serving.
    const int error = WSAGetLastError();
    if (error == WSAECONNRESET || error == WSAEINTR) continue;
    if (error == WSAEMFILE || error == WSAENOBUFS) {
      Sleep(100);
      continue;
    }
    return socketError("accept");
  }
}

void TcpListener::close() {
  const SocketHandle s = socket_;
  socket_ = kNoSocket;
  if (s != kNoSocket) closesocket(native(s));
}

}  // namespace wickerlane::platform
