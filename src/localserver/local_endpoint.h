#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "localserver/local_server.h"
#include "platform/socket_owner.h"
#include "platform/tcp.h"

namespace wickerlane {

// How often the hand-off's port is tried again while another program holds
// it: soon enough that a user who closed that program does not wait long,
// rarely enough to cost nothing.
inline constexpr std::chrono::seconds kPortRetryInterval{30};

// What happened to the hand-off's port, for the user.
struct PortNotice {
  enum class What { taken, freed } what;
  std::uint16_t port;                             // the hand-off's (47892)
  std::optional<platform::PortHolder> holder;     // for `taken`, where the system names it
  std::chrono::seconds retryEvery = kPortRetryInterval;
};

// The line (and notification text) that tells a PortNotice: which program
// holds the port and what follows from it, or that it is free again.
// `relay`: items still come through the relay.
std::string portNoticeText(const PortNotice& notice, bool relay);

struct LocalEndpointOptions {
  std::uint16_t port = kLocalServerPort;
  std::chrono::milliseconds retryEvery = kPortRetryInterval;
  ServerLimits limits = {};
  // Listens on the hand-off's port (on every address); the system's by
  // default, a test's own otherwise.
  std::function<Result<platform::TcpListener>(std::uint16_t)> listen = platform::TcpListener::listenOnAllAddresses;
  // Who holds the port when it cannot be had.
  std::function<std::optional<platform::PortHolder>(std::uint16_t)> holder = platform::portHolder;
};

// The local server as the program runs it: the hand-off and the page on
// port 47892 when it can be had; while another program holds it, a page of
// its own on a free loopback port (the page alone, to this account alone),
// so that the browser is never sent to the other program's page. The port is
// then tried again every `retryEvery`; once it is had, the hand-off and the
// page are served there and the page of its own is closed.
//
// Model: the constructor serves at once (the port, or the page of its own);
// start() tells of a port that is held (on the calling task) and starts the
// one watcher task that tries it again, on which `told` hears that it is
// free. pageUrl() may be read from any task; `told` must return at once.
class LocalEndpoint {
 public:
  LocalEndpoint(LocalRoutes routes, std::function<void(const PortNotice&)> told, LocalEndpointOptions options = {});
  // Once, from the task that made it.
  void start();
  // Stops trying and serving; joins its tasks. The program itself never
  // ends it.
  ~LocalEndpoint();
  LocalEndpoint(const LocalEndpoint&) = delete;
  LocalEndpoint& operator=(const LocalEndpoint&) = delete;

  // Where the page is served now: "http://127.0.0.1:<port>". Any task.
  std::string pageUrl() const;
  std::uint16_t pagePort() const { return pagePort_.load(); }
  // True while the hand-off is served on its own port (once the notice that
  // it is free again was told). Any task.
  bool servesHandoff() const { return servesHandoff_.load(); }

 private:
  bool tryPort();
  void watch();

  const LocalRoutes routes_;
  const std::function<void(const PortNotice&)> told_;
  const LocalEndpointOptions options_;
  std::optional<LocalServer> server_;    // on the hand-off's port
  std::optional<LocalServer> ownPage_;   // the page of its own, while the port is held
  std::atomic<std::uint16_t> pagePort_{0};
  std::atomic<bool> servesHandoff_{false};
  std::mutex mutex_;  // guards stopping_, for the watcher's wait
  std::condition_variable stop_;
  bool stopping_ = false;
  std::jthread watcher_;
};

// The page's address on a port.
std::string pageUrlOn(std::uint16_t port);

}  // namespace wickerlane
