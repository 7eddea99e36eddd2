#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"

namespace wickerlane::platform {

// One desktop notification: a title line, a body (plain text; markup is
// escaped where the service would read it), for a picture its file, and what
// a click opens.
struct Notification {
  std::string summary;
  std::string body;
  std::filesystem::path image;  // empty: none
  // Opened when the user clicks the notification: a web address (http or
  // https) or a file; empty: nothing.
  std::string target;
};

// The desktop's notification service. One task at a time.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Shows the notification; gives up after `timeout` without an answer.
  // Fails when there is no service (no session bus, nobody serving
  // notifications on it) or it did not answer in time.
  [[nodiscard]] virtual Result<void> show(const Notification& notification, std::chrono::milliseconds timeout) = 0;
};

// Linux: the freedesktop Notifications interface on the session bus
// (org.freedesktop.Notifications), through sd-bus from the system's
// libsystemd, loaded at the first notification. Windows: a service that
// shows nothing (and fails).
std::unique_ptr<NotificationService> makeNotificationService();

}  // namespace wickerlane::platform
