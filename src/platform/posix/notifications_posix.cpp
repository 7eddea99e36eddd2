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

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <type_traits>

#include "common/html_escape.h"
#include "common/percent_encoding.h"
#include "platform/files.h"

namespace wickerlane::platform {
namespace {

#define WICKERLANE_SD_BUS_FUNCTIONS(X)                                                                \
  X(sd_bus_open_user) X(sd_bus_flush_close_unref) X(sd_bus_message_new_method_call)                 \
  X(sd_bus_message_append) X(sd_bus_message_open_container) X(sd_bus_message_close_container)       \
  X(sd_bus_call) X(sd_bus_message_unref) X(sd_bus_error_free)

struct SdBusLibrary {
#define WICKERLANE_SD_BUS_SLOT(name) decltype(&::name) name = nullptr;
  WICKERLANE_SD_BUS_FUNCTIONS(WICKERLANE_SD_BUS_SLOT)
#undef WICKERLANE_SD_BUS_SLOT
  bool loaded = false;
};

const SdBusLibrary& sdBus() {
  static const SdBusLibrary library = [] {
    SdBusLibrary made;
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return made;
    bool all = true;
#define WICKERLANE_SD_BUS_BIND(name)                                                                 \
  made.name = reinterpret_cast<std::remove_reference_t<decltype(made.name)>>(::dlsym(handle, #name)); \
  all = all && made.name;
    WICKERLANE_SD_BUS_FUNCTIONS(WICKERLANE_SD_BUS_BIND)
#undef WICKERLANE_SD_BUS_BIND
    made.loaded = all;
    return made;
  }();
  return library;
}

std::string fileUri(const std::filesystem::path& path) {
  return "file://" + percentEncode(utf8FromPath(path), "/-._~");
}

class SessionBusNotifications final : public NotificationService {
 public:
  ~SessionBusNotifications() override {
    if (bus_) sdBus().sd_bus_flush_close_unref(bus_);
  }

  Result<void> show(const Notification& n, std::chrono::milliseconds timeout) override {
    const SdBusLibrary& lib = sdBus();
    if (!lib.loaded) return fail("libsystemd is not available");
    if (!bus_ && lib.sd_bus_open_user(&bus_) < 0) {
      bus_ = nullptr;
      return fail("no session bus");
    }
    sd_bus_message* call = nullptr;
    int r = lib.sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                               "Notify");
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout): the icon by its name in the icon theme (the package
    // installs it), no actions; the picture as the "image-path" hint.
    if (r >= 0) r = lib.sd_bus_message_append(call, "susss", "Wickerlane", 0u, "wickerlane", n.summary.c_str(),
                                                 escapeHtml(n.body).c_str());
    if (r >= 0) r = lib.sd_bus_message_append(call, "as", 0);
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
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = lib.sd_bus_call(bus_, call, static_cast<std::uint64_t>(timeout.count()) * 1000, &error, &reply);
    lib.sd_bus_message_unref(call);
    lib.sd_bus_message_unref(reply);
    const std::string what = error.message ? error.message : "no answer";
    lib.sd_bus_error_free(&error);
    if (r < 0) {
      // Opened again for the next notification: the bus may have gone away
      // (a service that only did not answer in time keeps the connection).
      if (r != -ETIMEDOUT) {
        lib.sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
      }
      return fail("notification: " + what);
    }
    return {};
  }

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<NotificationService> makeNotificationService() { return std::make_unique<SessionBusNotifications>(); }

}  // namespace wickerlane::platform
