#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// The desktop's notification service. One task at a time, but for wake().
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Shows the notification; gives up after `timeout` without an answer.
  // Fails when there is no service (no session bus, nobody serving
  // notifications on it) or it did not answer in time. Where the service
  // offers actions, a notification with a target can be clicked, and the
  // click is heard by awaitClicks.
  [[nodiscard]] virtual Result<void> show(const Notification& notification, std::chrono::milliseconds timeout) = 0;

  // True while a notification shown with a target is still open, so that a
  // click on it can still come.
  virtual bool listening() const { return false; }
  // Waits until a click or a closing arrives, wake() is called, or `wait`
  // has passed; returns the targets of the notifications clicked (and
  // forgets those closed). Only while listening.
  virtual std::vector<std::string> awaitClicks(std::chrono::milliseconds wait) {
    (void)wait;
    return {};
  }
  // Makes a running or the next awaitClicks return at once. Any task.
  virtual void wake() {}
};

// Notifications whose click is listened for at once, at most; beyond, the
// oldest is forgotten (a click on it opens nothing).
inline constexpr std::size_t kClickableNotifications = 32;

// Linux: the freedesktop Notifications interface on the session bus
// (org.freedesktop.Notifications), through sd-bus from the system's
// libsystemd, loaded at the first notification; a notification with a
// target gets the "default" action, and its ActionInvoked is listened for
// until its NotificationClosed. Windows: the tray's balloons, whose clicks
// the tray opens itself.
std::unique_ptr<NotificationService> makeNotificationService();

}  // namespace wickerlane::platform
