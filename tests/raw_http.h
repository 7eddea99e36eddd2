#pragma once

// A raw TCP client for the cases a real HTTP client will not send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/tcp.h"

namespace wickerlane::test {

class RawClient {
 public:
  // `from`, when given, is the local address to connect from (any of
  // 127.0.0.0/8 on the loopback interface, or any address the test has put
  // there), so that a test can be several peers. IPv6 where the addresses
  // are. `receiveBuffer`, when given, is the socket's receive buffer: a peer
  // that reads slowly.
  explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1", const char* from = nullptr,
                     int receiveBuffer = 0) {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_storage local{}, remote{};
    socklen_t size = 0;
    if (v6) {
      auto& l = reinterpret_cast<sockaddr_in6&>(local);
      auto& r = reinterpret_cast<sockaddr_in6&>(remote);
      l.sin6_family = r.sin6_family = AF_INET6;
      if (from) ::inet_pton(AF_INET6, from, &l.sin6_addr);
      ::inet_pton(AF_INET6, address, &r.sin6_addr);
      r.sin6_port = htons(port);
      size = sizeof(sockaddr_in6);
    } else {
      auto& l = reinterpret_cast<sockaddr_in&>(local);
      auto& r = reinterpret_cast<sockaddr_in&>(remote);
      l.sin_family = r.sin_family = AF_INET;
      if (from) ::inet_pton(AF_INET, from, &l.sin_addr);
      ::inet_pton(AF_INET, address, &r.sin_addr);
      r.sin_port = htons(port);
      size = sizeof(sockaddr_in);
    }
    if (from && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), size) != 0) return;
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), size) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the server closes or `quiet` passes without a byte.
  std::string receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(2000)) {
    return readWhile([](const std::string&) { return true; }, quiet);
  }
  // Reads until `marker` has appeared `count` times (or the peer closes).
  std::string receiveUntil(std::string_view marker, int count = 1,
                           std::chrono::milliseconds quiet = std::chrono::milliseconds(5000)) {
    return readWhile(
        [&](const std::string& out) {
          int n = 0;
          for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) ++n;
          return n < count;
        },
        quiet);
  }
  bool closedByPeer() const { return closedByPeer_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;

  // Reads while `more(read so far)` holds, the peer sends and `quiet` does
  // not pass without a byte.
  template <class More>
  std::string readWhile(More more, std::chrono::milliseconds quiet) {
    std::string out;
    char buffer[65536];
    while (more(out)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Waits until something accepts connections on the loopback port; false
// when nothing did within the timeout.
inline bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (RawClient(port).connected()) return true;
    ::poll(nullptr, 0, 20);
  }
  return false;
}

// Waits until the program started next can listen on `port` as it does
// (every address, SO_REUSEADDR): a connection that used the port as its own
// local port blocks that for as long as its TIME_WAIT lasts (a minute).
// False when the port stayed taken.
inline bool waitUntilPortFree(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(75)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::TcpListener::listenOnAllAddresses(port)) return true;
    ::poll(nullptr, 0, 100);
  }
  return false;
}

// The status code of the first response in `reply`, or 0.
inline int statusOf(std::string_view reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(std::string(reply.substr(9, 3)));
}

inline std::string bodyOf(std::string_view reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string_view::npos ? "" : std::string(reply.substr(end + 4));
}

// Posts `body` to the program's /handoff on its own connection; the body of
// the reply ("" when none came within `wait`).
inline std::string postHandoff(std::string_view body, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  RawClient client(47892);
  std::string request = "POST /handoff HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\n\r\n";
  request += body;
  client.send(request);
  return bodyOf(client.receive(wait));
}

}  // namespace wickerlane::test
