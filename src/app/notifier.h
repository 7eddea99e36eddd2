#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "delivery/delivery_handler.h"
#include "localserver/local_endpoint.h"
#include "localserver/local_server.h"
#include "platform/notifications.h"

namespace wickerlane {

// Notifications waiting for the service at most; beyond, they are dropped.
inline constexpr std::size_t kNotificationQueue = 16;
// How long one notification may wait for the service's answer.
inline constexpr std::chrono::milliseconds kNotificationTimeout{2000};
// Texts and links are shown by their first line, cut to this many
// characters (code points).
inline constexpr std::size_t kNotificationTextLength = 100;
// At most one notice of envelopes that do not open in this time: a peer
// without the key must not be able to flood the desktop.
inline constexpr std::chrono::minutes kUnopenedNoticeInterval{10};
// How long the notifier waits for a click at a time while one can come;
// woken at once by a new notification.
inline constexpr std::chrono::minutes kClickWait{1};

// The notification of one delivered item: the kind and what became of it as
// the title ("Text copied", "One-time code copied", "Screenshot copied and
// saved", "Photo copied, not saved"), and as the body, for a text or link,
// its first line (never a code), why it was not copied or not saved, and
// where it came from; a picture's file as the image. Plain text: a service
// that reads markup escapes it. What a click opens: a picture's file, a
// link that is one plain web address, the pairing page (`pageUrl`, where it
// is served now) for a new pair.
platform::Notification notificationFor(const Delivered& item, std::string_view pageUrl);

// The log's line (a log where nobody watches) for a delivered item that
// went wrong as its notification tells: a picture not saved or that was no
// picture, a copy that failed, each with why; nullopt for an item that went
// well. Never the item's content, and no line of its own for what the
// console line already says in full.
std::optional<std::string> failureLogLine(const Delivered& item);

// The log's line for an envelope that does not open.
std::string unopenedLogLine(std::string_view source);

// The notice of an envelope that does not open with the pair's key; a click
// opens the pairing page, at `pageUrl`.
platform::Notification unopenedNotification(std::string_view source, std::string_view pageUrl);

// True for an http or https address with no space, quote or control byte,
// which a browser takes as one address.
bool isOpenableLink(std::string_view text);

// At most one notice in kUnopenedNoticeInterval: of envelopes that do not
// open, which a peer without the key can send at will. Any task.
class UnopenedPace {
 public:
  // True when a notice may go out at `now` (it is then counted).
  bool due(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < kUnopenedNoticeInterval) return false;
    last_ = now;
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

struct NotifierOptions {
  std::size_t maxQueued = kNotificationQueue;
  std::chrono::milliseconds timeout = kNotificationTimeout;
  // Opens a clicked notification's target (a web address or a file), on the
  // notifier's task; it must return at once. Empty: clicks open nothing.
  std::function<void(const std::string& target)> open = {};
  // Where the pairing page is served now: a click that opens the page opens
  // this.
  std::function<std::string()> pageUrl = [] { return pageUrlOn(kLocalServerPort); };
  // The clock of the pause between two notices of unopened envelopes.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Sends notifications on a task of its own, so that a delivery never waits
// for the notification service, however slow or hung, and between them
// listens there for clicks on the notifications that can open something.
// Failures are silent: without a session bus or a service nothing happens.
class Notifier {
 public:
  explicit Notifier(platform::NotificationService& service, NotifierOptions options = {});
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues the item's notification and returns at once. Any task.
  void notify(const Delivered& item);
  // Queues the notice of an envelope that did not open, unless one was
  // queued less than kUnopenedNoticeInterval ago. Any task.
  void notifyUnopened(std::string_view source);
  // Queues a notice of the program's own (the port it needs is taken, or
  // free again) and returns at once. Any task.
  void notifyNotice(platform::Notification notice) { enqueue(std::move(notice)); }
  DeliveryObservers observers() {
    return {[this](const Delivered& item) { notify(item); },
            [this](std::string_view source) { notifyUnopened(source); }};
  }

 private:
  void enqueue(platform::Notification n);
  void run();

  platform::NotificationService& service_;
  const NotifierOptions options_;
  std::mutex mutex_;  // guards the queue and stopping_
  std::condition_variable ready_;
  std::deque<platform::Notification> queue_;
  UnopenedPace unopenedPace_;
  bool stopping_ = false;
  std::jthread sender_;
};

}  // namespace wickerlane
