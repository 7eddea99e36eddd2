#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/error.h"

namespace wickerlane::platform {

// The system's handle of a socket: a descriptor on POSIX, a SOCKET on
// Windows; kNoSocket when there is none.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};

// A peer's address as IPv6 bytes (an IPv4 peer as its IPv4-mapped form), so
// that one peer has one address whichever family it came over.
struct PeerAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const PeerAddress&) const = default;
  // 127.0.0.0/8, ::1, or an IPv4-mapped address in 127.0.0.0/8.
  bool isLoopback() const {
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == kLoopback6) return true;
    for (std::size_t i = 0; i < 10; ++i) {
      if (bytes[i] != 0) return false;
    }
    return bytes[10] == 0xFF && bytes[11] == 0xFF && bytes[12] == 127;
  }
  // The address as one host is counted: an IPv4 address (or IPv4-mapped
  // one) whole, an IPv6 address by its /64, which one host or one network
  // of a provider's customer holds whole.
  PeerAddress host() const {
    PeerAddress h = *this;
    bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
    for (std::size_t i = 0; i < 10; ++i) mapped = mapped && bytes[i] == 0;
    if (!mapped) {
      for (std::size_t i = 8; i < 16; ++i) h.bytes[i] = 0;
    }
    return h;
  }
  static PeerAddress fromIPv4(const std::uint8_t (&v4)[4]) {
    PeerAddress a;
    a.bytes[10] = a.bytes[11] = 0xFF;
    for (std::size_t i = 0; i < 4; ++i) a.bytes[12 + i] = v4[i];
    return a;
  }
};

// One end of a TCP connection: its address and port.
struct TcpEndpoint {
  PeerAddress address;
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// Both ends of a connection as this program sees them.
struct TcpEnds {
  TcpEndpoint local;
  TcpEndpoint peer;
};

// One accepted TCP connection; closed when destroyed. Reads and writes block
// for at most the given idle time without progress, then fail with
// `timedOut`. Any task may wake one that is blocked with shutdownHandle.
class TcpConnection {
 public:
  explicit TcpConnection(SocketHandle socket) : socket_(socket) {}
  TcpConnection(TcpConnection&& other) noexcept : socket_(other.socket_) { other.socket_ = kNoSocket; }
  TcpConnection& operator=(TcpConnection&&) = delete;
  ~TcpConnection();

  struct IoResult {
    std::size_t bytes = 0;  // 0 with no error: the peer closed its side
    bool timedOut = false;
    bool failed = false;
  };
  IoResult readSome(void* data, std::size_t size, std::chrono::milliseconds idle);
  // Waits until a read would not block (bytes, the peer's end or an error
  // have come), reading nothing; false when `idle` passed first.
  bool waitReadable(std::chrono::milliseconds idle);
  IoResult writeSome(const void* data, std::size_t size, std::chrono::milliseconds idle);

  // Both ends; all zero where they cannot be told (a socket that is not
  // TCP, or one already reset).
  TcpEnds ends() const;

  // Ends the connection so that the peer still reads everything written:
  // the sending side is shut, and what the peer still sends is read and
  // dropped for a moment (at most kDrainBytes, or `drainTime` in all), so
  // that closing does not reset the connection and destroy a reply the peer
  // has not read yet.
  void closeGracefully(std::chrono::milliseconds drainTime = kDrainTime);
  // What closeGracefully reads and drops at most: enough for what a peer
  // has in flight when its request is refused, too little for a peer that
  // keeps sending to hold the connection (a slot of the server) with it.
  static constexpr std::size_t kDrainBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kDrainTime{2000};
  SocketHandle handle() const { return socket_; }
  // Wakes whatever task is blocked on the connection with this handle.
  static void shutdownHandle(SocketHandle socket);
  // Ends the reading side only: a blocked read returns as at the peer's end,
  // and a reply can still be written. Any task.
  static void stopReading(SocketHandle socket);

 private:
  // Reads and drops what the peer sends, within kDrainBytes and `drainTime`.
  void drainPeer(std::chrono::milliseconds drainTime);
  SocketHandle socket_;
};

// True when the socket's TCP connection stands (it has a peer). Any task.
bool socketIsConnected(SocketHandle socket);

// True when bytes from the peer wait in the socket, unread (or its end has
// come). Any task; never waits.
bool socketHasPendingBytes(SocketHandle socket);

// A listening TCP socket on every local address, IPv4 and IPv6 (dual-stack
// [::]:port; where the system has no IPv6, IPv4's 0.0.0.0:port alone),
// never inherited by a child. On POSIX it sets SO_REUSEADDR, so
// that a restart binds at once; on Windows SO_EXCLUSIVEADDRUSE, so that no
// other program can bind the same port beside it.
class TcpListener {
 public:
  // Port 0 takes a free port; port() tells which.
  [[nodiscard]] static Result<TcpListener> listenOnAllAddresses(std::uint16_t port);
  [[nodiscard]] static Result<TcpListener> listenOnLoopback(std::uint16_t port);  // 127.0.0.1, for tests

  TcpListener(TcpListener&& other) noexcept : socket_(other.socket_), port_(other.port_) {
    other.socket_ = kNoSocket;
  }
  TcpListener& operator=(TcpListener&&) = delete;
  ~TcpListener();

  std::uint16_t port() const { return port_; }

  // Blocks for the next connection; fails for good once close() was called.
  [[nodiscard]] Result<TcpConnection> accept();
  // Wakes a blocked accept() for good. Any task.
  void close();

 private:
  TcpListener(SocketHandle socket, std::uint16_t port) : socket_(socket), port_(port) {}
  // Dual-stack IPv6 (which takes IPv4 peers too) on the any address or
  // IPv4's loopback; IPv4 alone where the system has no IPv6. Each
  // platform's own.
  static Result<TcpListener> listenOn(bool allAddresses, std::uint16_t port);
  SocketHandle socket_;
  std::uint16_t port_;
};

}  // namespace wickerlane::platform
