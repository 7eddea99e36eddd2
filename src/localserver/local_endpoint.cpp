/*
 * Runs the local server on the hand-off's fixed port when that port can be bound; otherwise it
 * serves only the page on a loopback port the system picks, and retries the fixed port on a
 * watcher thread. The constructor makes one attempt at once. start() reports a taken port through
 * told_ and launches watch(), which sleeps retryEvery between attempts on the stop_ condition.
 * pagePort_ and servesHandoff_ are atomics so any thread may read them. mutex_ guards only
 * stopping_, which lets the destructor wake the watcher and join it.
 */
#include "localserver/local_endpoint.h"

namespace wickerlane {

std::string pageUrlOn(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The holder's description is chosen in order: another account gives only its user, even when the
// program is known. Otherwise it is program and user, then program alone, then user alone, else
// nothing. For example, program "x" of this account's user "u" gives " (x, of the account u)".
std::string portNoticeText(const PortNotice& notice, bool relay) {
  const std::string port = std::to_string(notice.port);
  if (notice.what == PortNotice::What::freed) {
    return "Port " + port + " is free again: items from the phone arrive over the local network, and the pairing page is " +
           pageUrlOn(notice.port) + ".";
  }
  std::string who;
  if (notice.holder) {
    const auto& h = *notice.holder;
    if (!h.ownAccount && !h.user.empty()) {
      who = " (of the account " + h.user + ")";
    } else if (!h.program.empty() && !h.user.empty()) {
      who = " (" + h.program + ", of the account " + h.user + ")";
    } else if (!h.program.empty()) {
      who = " (" + h.program + ")";
    } else if (!h.user.empty()) {
      who = " (of the account " + h.user + ")";
    }
  }
  return "Port " + port + " is in use by another program" + who + ": nothing from the phone arrives over the local network" +
         (relay ? " (only through the relay)" : "") + " until it is free. Wickerlane tries it again every " +
         std::to_string(notice.retryEvery.count()) + " seconds.";
}

LocalEndpoint::LocalEndpoint(LocalRoutes routes, std::function<void(const PortNotice&)> told, LocalEndpointOptions options)
    : routes_(std::move(routes)), told_(std::move(told)), options_(std::move(options)) {
  // When the port is had here, start() returns at once and no watcher is started.
  if (tryPort()) {
    servesHandoff_ = true;
    return;
  }
  // Another program holds the port: never send the browser to its page.
  // The page alone, on a loopback port of its own.
  if (auto own = platform::TcpListener::listenOnLoopback(0)) {
    pagePort_ = own->port();
    // An empty handleEnvelope makes the request handler answer "/handoff" here with 404, so items
    // never land on this page's port.
    ownPage_.emplace(std::move(*own), LocalRoutes{{}, routes_.makePage}, options_.limits);
    ownPage_->start();
  }
}

void LocalEndpoint::start() {
  if (servesHandoff_) return;
  if (told_) {
    told_({PortNotice::What::taken, options_.port, options_.holder ? options_.holder(options_.port) : std::nullopt,
           std::chrono::duration_cast<std::chrono::seconds>(options_.retryEvery)});
  }
  // The lambda captures this; the destructor sets stopping_ and joins the thread before any member
  // is destroyed.
  watcher_ = std::jthread([this] { watch(); });
}

LocalEndpoint::~LocalEndpoint() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::string LocalEndpoint::pageUrl() const { return pageUrlOn(pagePort_.load()); }

bool LocalEndpoint::tryPort() {
  auto listener = options_.listen(options_.port);
  if (!listener) return false;
  server_.emplace(std::move(*listener), routes_, options_.limits);
  server_->start();
  pagePort_ = options_.port;
  return true;
}

void LocalEndpoint::watch() {
  std::unique_lock lock(mutex_);
  // wait_for returns true as soon as stopping_ is set, which ends the loop. A timeout returns
  // false and leads to another attempt. The lock is dropped around tryPort so the destructor is
  // not held up by a slow listen.
  while (!stop_.wait_for(lock, options_.retryEvery, [this] { return stopping_; })) {
    lock.unlock();
    const bool had = tryPort();
    if (had) {
      // The browser now goes to the port; the page of its own closes. Told
      // before servesHandoff() says so, so that whoever waits for that has
      // heard.
      ownPage_.reset();
      if (told_) told_({PortNotice::What::freed, options_.port, std::nullopt});
      servesHandoff_ = true;
      return;
    }
    lock.lock();
  }
}

}  // namespace wickerlane
