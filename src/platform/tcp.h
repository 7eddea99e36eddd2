#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/error.h"

namespace wickerlane::platform {

// One accepted TCP connection; closed when destroyed. Reads and writes block
// for at most the given idle time without progress, then fail with
// `timedOut`. Any task may call shutdown() to wake one that is blocked.
class TcpConnection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {}
  TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpConnection& operator=(TcpConnection&&) = delete;
  ~TcpConnection();

  struct IoResult {
    std::size_t bytes = 0;  // 0 with no error: the peer closed its side
    bool timedOut = false;
    bool failed = false;
  };
  IoResult readSome(void* data, std::size_t size, std::chrono::milliseconds idle);
  IoResult writeSome(const void* data, std::size_t size, std::chrono::milliseconds idle);

  // True when the peer's address is loopback: 127.0.0.0/8, ::1, or an
  // IPv4-mapped IPv6 address in 127.0.0.0/8.
  bool peerIsLoopback() const;

  void shutdown();
  // Ends the connection so that the peer still reads everything written:
  // the sending side is shut, and what the peer still sends is read and
  // dropped for a moment, so that closing does not reset the connection
  // and destroy a reply the peer has not read yet.
  void closeGracefully();
  int fd() const { return fd_; }
  // Wakes whatever task is blocked on the connection with this descriptor.
  static void shutdownDescriptor(int fd);

 private:
  int fd_;
};

// A listening TCP socket on every local address, IPv4 and IPv6 (dual-stack
// [::]:port), with SO_REUSEADDR, close-on-exec.
class TcpListener {
 public:
  // Port 0 takes a free port; port() tells which.
  [[nodiscard]] static Result<TcpListener> listenOnAllAddresses(std::uint16_t port);
  [[nodiscard]] static Result<TcpListener> listenOnLoopback(std::uint16_t port);  // 127.0.0.1, for tests

  TcpListener(TcpListener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  TcpListener& operator=(TcpListener&&) = delete;
  ~TcpListener();

  std::uint16_t port() const { return port_; }

  // Blocks for the next connection; fails for good once close() was called.
  [[nodiscard]] Result<TcpConnection> accept();
  // Wakes a blocked accept() for good. Any task.
  void close();

 private:
  TcpListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

}  // namespace wickerlane::platform
