#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "delivery/delivery_handler.h"
#include "platform/notifications.h"

namespace wickerlane {

// Notifications waiting for the service at most; beyond, they are dropped.
inline constexpr std::size_t kNotificationQueue = 16;
// How long one notification may wait for the service's answer.
inline constexpr std::chrono::milliseconds kNotificationTimeout{2000};
// Texts and links are shown by their first line, cut to this many
// characters (code points).
inline constexpr std::size_t kNotificationTextLength = 100;

// The notification of one delivered item: the kind and what became of it as
// the title ("Text copied", "One-time code copied", "Screenshot copied and
// saved"), and as the body where it came from and, for a text or link, its
// first line (never a code); a picture's file as the image. Plain text: a
// service that reads markup escapes it. What a click opens: a picture's
// file, a link that is one plain web address, the pairing page for a new
// pair.
platform::Notification notificationFor(const Delivered& item);

// True for an http or https address with no space, quote or control byte,
// which a browser takes as one address.
bool isOpenableLink(std::string_view text);

// Sends notifications on a task of its own, so that a delivery never waits
// for the notification service, however slow or hung. Failures are silent:
// without a session bus or a service nothing happens.
class Notifier {
 public:
  explicit Notifier(platform::NotificationService& service, std::size_t maxQueued = kNotificationQueue,
                    std::chrono::milliseconds timeout = kNotificationTimeout);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues the item's notification and returns at once. Any task.
  void notify(const Delivered& item);
  DeliveredSink sink() {
    return [this](const Delivered& item) { notify(item); };
  }

 private:
  void run();

  platform::NotificationService& service_;
  const std::size_t maxQueued_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;  // guards the queue and stopping_
  std::condition_variable ready_;
  std::deque<platform::Notification> queue_;
  bool stopping_ = false;
  std::jthread sender_;
};

}  // namespace wickerlane
