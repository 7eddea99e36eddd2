#pragma once

// A private session bus for the end-to-end tests, and the notification
// service that serves on it.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/child_process.h"
#include "tests/test_support.h"

namespace wickerlane::test {

// dbus-daemon with its socket in a folder of the test's own; a child of the
// test, so that it ends with it and nothing is left behind.
class SessionBus {
 public:
  SessionBus()
      : bus_("/usr/bin/dbus-daemon", {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}}, "",
             {"--session", "--nofork", "--address=unix:path=" + (home_ / "bus").string(), "--print-address"}) {
    // (The bus daemon's own warnings share its output.)
    const std::string busOutput = bus_.readLines(1, std::chrono::seconds(10));
    const auto at = busOutput.find("unix:path=");
    if (at != std::string::npos) address_ = busOutput.substr(at, busOutput.find('\n', at) - at);
  }
  // Empty when the bus did not start.
  const std::string& address() const { return address_; }
  // What busctl, a real client, printed for `args` on this bus (its errors
  // included).
  std::string busctl(std::vector<std::string> args) const {
    args.insert(args.begin(), "--address=" + address_);
    ChildProcess client("/usr/bin/busctl", {{"PATH", "/usr/bin:/bin"}}, "", std::move(args));
    (void)client.wait(std::chrono::seconds(20));
    // What it wrote after the last read before it ended, to the end.
    return client.readLines(1'000'000'000, std::chrono::seconds(5));
  }

 private:
  TempDir home_;
  ChildProcess bus_;
  std::string address_;
};

// tests/fixtures/notification_daemon.py, which records every call, serving
// notifications on a private session bus of its own or on the one given.
class NotificationDaemon {
 public:
  enum class Mode { answers, hangs, clicks };
  explicit NotificationDaemon(Mode mode = Mode::answers) : ownBus_(std::make_unique<SessionBus>()) {
    start(ownBus_->address(), mode);
  }
  NotificationDaemon(const SessionBus& bus, Mode mode) { start(bus.address(), mode); }
  // The bus it serves on; empty when it is not serving.
  const std::string& address() const { return address_; }
  // Every Notify call so far (waiting up to `timeout` for at least `count`).
  std::vector<boost::json::object> calls(std::size_t count = 0,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<boost::json::object> out;
    do {
      out.clear();
      const std::string all = service_->readLines(lineCount() + 1, std::chrono::milliseconds(50));
      for (std::size_t at = all.find("call: "); at != std::string::npos; at = all.find("call: ", at + 1)) {
        const auto end = all.find('\n', at);
        if (end == std::string::npos) break;
        out.push_back(boost::json::parse(all.substr(at + 6, end - at - 6)).as_object());
      }
    } while (out.size() < count && std::chrono::steady_clock::now() < deadline);
    return out;
  }

 private:
  void start(const std::string& address, Mode mode) {
    if (address.empty()) return;
    service_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", address}}, "",
        mode == Mode::hangs    ? std::vector<std::string>{fixture(), "--hang"}
        : mode == Mode::clicks ? std::vector<std::string>{fixture(), "--click"}
                               : std::vector<std::string>{fixture()});
    // Serving once it says where.
    if (service_->readLines(1, std::chrono::seconds(20)).starts_with("address: " + address + "\n")) address_ = address;
  }
  std::size_t lineCount() const {
    return static_cast<std::size_t>(std::count(service_->output().begin(), service_->output().end(), '\n'));
  }
  static std::string fixture() { return (fixturePath("notification_daemon.py")).string(); }
  std::unique_ptr<SessionBus> ownBus_;
  std::unique_ptr<ChildProcess> service_;  // after the bus: it ends first
  std::string address_;
};

}  // namespace wickerlane::test
