// Desktop notifications over the session bus with sd-bus.
//
// sd-bus rather than GDBus or libnotify: those bring GLib (and libnotify
// gdk-pixbuf) and a main loop into a program that has neither; rather than
// the notify-send program: a process per item, which cannot be told to give
// up on a service that never answers. sd-bus is a small synchronous C API
// with a timeout on each call, in libsystemd, which every Debian system has.
// It is loaded at the first notification, not at start (it pulls in the
// compression and crypto libraries of the journal).
#include "platform/notifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#include "common/html_escape.h"
#include "common/percent_encoding.h"
#include "platform/files.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/sd_bus_library.h"

namespace wickerlane::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";

std::string fileUri(const std::filesystem::path& path) {
  return "file://" + percentEncode(utf8FromPath(path), "/-._~");
}

class SessionBusNotifications final : public NotificationService {
 public:
  SessionBusNotifications() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SessionBusNotifications() override {
    closeBus();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  Result<void> show(const Notification& n, std::chrono::milliseconds timeout) override {
    const SdBusLibrary& lib = sdBus();
    if (!lib.loaded) return fail("libsystemd is not available");
    if (!bus_) {
      if (const int r = lib.sd_bus_open_user(&bus_); r < 0) {
        bus_ = nullptr;
        return posixError("no session bus", -r);  // sd-bus gives the error number negated
      }
      learnWhetherClicksCount(timeout);
    }
    const bool clickable = offersActions_ && !n.target.empty();
    sd_bus_message* call = nullptr;
    int r = lib.sd_bus_message_new_method_call(bus_, &call, kService, kObject, kService, "Notify");
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout): the icon by its name in the icon theme (the package
    // installs it), the "default" action (a click on the notification) for
    // one that opens something; the picture as the "image-path" hint.
    if (r >= 0) r = lib.sd_bus_message_append(call, "susss", "Wickerlane", 0u, "wickerlane", n.summary.c_str(),
                                                 escapeHtml(n.body).c_str());
    if (r >= 0) r = clickable ? lib.sd_bus_message_append(call, "as", 2, "default", "Open")
                              : lib.sd_bus_message_append(call, "as", 0);
    if (r >= 0) r = lib.sd_bus_message_open_container(call, 'a', "{sv}");
    const std::string image = n.image.empty() ? std::string() : fileUri(n.image);
    if (r >= 0 && !image.empty()) r = lib.sd_bus_message_append(call, "{sv}", "image-path", "s", image.c_str());
    if (r >= 0) r = lib.sd_bus_message_append(call, "{sv}", "desktop-entry", "s", "wickerlane");
    if (r >= 0) r = lib.sd_bus_message_close_container(call);
    if (r >= 0) r = lib.sd_bus_message_append(call, "i", -1);
    if (r < 0) {
      lib.sd_bus_message_unref(call);
      return fail("notification message");
    }
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without C's compound literal
    sd_bus_message* reply = nullptr;
    r = lib.sd_bus_call(bus_, call, sdBusMicroseconds(timeout), &error, &reply);
    lib.sd_bus_message_unref(call);
    std::uint32_t id = 0;
    if (r >= 0 && clickable && lib.sd_bus_message_read(reply, "u", &id) >= 0) {
      const char* sender = lib.sd_bus_message_get_sender(reply);
      if (sender) server_ = sender;
      remember(id, n.target);
    }
    lib.sd_bus_message_unref(reply);
    const std::string what = error.message ? error.message : "no answer";
    lib.sd_bus_error_free(&error);
    if (r < 0) {
      // Opened again for the next notification: the bus may have gone away
      // (a service that only did not answer in time keeps the connection).
      if (r != -ETIMEDOUT) closeBus();
      return fail("notification: " + what);
    }
    return {};
  }

  bool listening() const override { return bus_ && !open_.empty(); }

  std::vector<std::string> awaitClicks(std::chrono::milliseconds wait) override {
    std::vector<std::string> clicked;
    if (!listening()) return clicked;
    const SdBusLibrary& lib = sdBus();
    clicked_ = &clicked;
    // What came with the last answers is read first; then the bus and the
    // wake-up are waited for together.
    if (dispatch() && clicked.empty() && listening()) {
      const int events = lib.sd_bus_get_events(bus_);
      pollfd fds[2] = {{lib.sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? POLLIN : events), 0},
                       {wakeFd_, POLLIN, 0}};
      const auto ms = std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX);
      if (::poll(fds, 2, static_cast<int>(ms)) > 0) {
        if (fds[1].revents & POLLIN) {
          std::uint64_t count;
          (void)!::read(wakeFd_, &count, sizeof count);  // reset: the caller looks at its queue now
        }
        (void)dispatch();
      }
    }
    clicked_ = nullptr;
    return clicked;
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

 private:

  // Asks once per connection whether the server offers actions; where it
  // does, listens for the two signals that end a notification.
  void learnWhetherClicksCount(std::chrono::milliseconds timeout) {
    const SdBusLibrary& lib = sdBus();
    offersActions_ = false;
    sd_bus_message* call = nullptr;
    if (lib.sd_bus_message_new_method_call(bus_, &call, kService, kObject, kService, "GetCapabilities") < 0) return;
    sd_bus_message* reply = nullptr;
    const int r = lib.sd_bus_call(bus_, call, sdBusMicroseconds(timeout), nullptr, &reply);
    lib.sd_bus_message_unref(call);
    if (r >= 0 && lib.sd_bus_message_enter_container(reply, 'a', "s") > 0) {
      const char* capability = nullptr;
      while (lib.sd_bus_message_read(reply, "s", &capability) > 0) {
        if (std::string_view(capability) == "actions") offersActions_ = true;
      }
      (void)lib.sd_bus_message_exit_container(reply);
    }
    lib.sd_bus_message_unref(reply);
    if (!offersActions_) return;
    // The sender is checked in the handlers (the server's unique name), not
    // in the match: a match on a well-known name is not resolved locally.
    if (lib.sd_bus_match_signal(bus_, &invokedSlot_, nullptr, kObject, kService, "ActionInvoked", &onInvoked, this) < 0 ||
        lib.sd_bus_match_signal(bus_, &closedSlot_, nullptr, kObject, kService, "NotificationClosed", &onClosed, this) <
            0) {
      offersActions_ = false;
    }
  }

  // Handles what the bus has read; false when the connection is gone.
  bool dispatch() {
    const SdBusLibrary& lib = sdBus();
    for (;;) {
      const int r = lib.sd_bus_process(bus_, nullptr);
      if (r == 0) return true;
      if (r < 0) {
        closeBus();
        return false;
      }
    }
  }

  bool fromServer(sd_bus_message* m) const {
    const char* sender = sdBus().sd_bus_message_get_sender(m);
    return sender && server_ == sender;
  }

  static int onInvoked(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<SessionBusNotifications*>(self);
    std::uint32_t id = 0;
    const char* action = nullptr;
    if (!me->fromServer(m) || sdBus().sd_bus_message_read(m, "us", &id, &action) < 0) return 0;
    const auto it = std::find_if(me->open_.begin(), me->open_.end(), [id](const auto& e) { return e.first == id; });
    if (it == me->open_.end() || std::string_view(action) != "default") return 0;
    if (me->clicked_) me->clicked_->push_back(it->second);
    return 0;
  }

  static int onClosed(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<SessionBusNotifications*>(self);
    std::uint32_t id = 0;
    if (!me->fromServer(m) || sdBus().sd_bus_message_read(m, "u", &id) < 0) return 0;
    std::erase_if(me->open_, [id](const auto& e) { return e.first == id; });
    return 0;
  }

  void remember(std::uint32_t id, const std::string& target) {
    if (open_.size() >= kClickableNotifications) open_.pop_front();
    open_.emplace_back(id, target);
  }

  void closeBus() {
    const SdBusLibrary& lib = sdBus();
    if (invokedSlot_) invokedSlot_ = lib.sd_bus_slot_unref(invokedSlot_);
    if (closedSlot_) closedSlot_ = lib.sd_bus_slot_unref(closedSlot_);
    if (bus_) lib.sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    open_.clear();
    server_.clear();
  }

  const int wakeFd_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* invokedSlot_ = nullptr;
  sd_bus_slot* closedSlot_ = nullptr;
  bool offersActions_ = false;
  std::string server_;  // the unique name that answered Notify
  std::deque<std::pair<std::uint32_t, std::string>> open_;  // clickable notifications: id and target
  std::vector<std::string>* clicked_ = nullptr;  // where the handlers put clicks, during awaitClicks
};

}  // namespace

std::unique_ptr<NotificationService> makeNotificationService() { return std::make_unique<SessionBusNotifications>(); }

}  // namespace wickerlane::platform
