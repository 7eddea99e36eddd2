// The desktop on the local network through Avahi's D-Bus API on the system
// bus: an entry group with the one service, committed; Avahi drops it by
// itself when this connection closes, so a program that ends, however it
// ends, is no longer announced.
#include "platform/lan_announcer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/posix/sd_bus_library.h"

namespace wickerlane::platform {
namespace {

constexpr const char* kAvahi = "org.freedesktop.Avahi";
constexpr const char* kServer = "org.freedesktop.Avahi.Server";
constexpr const char* kEntryGroup = "org.freedesktop.Avahi.EntryGroup";
constexpr std::chrono::milliseconds kCallTimeout{5000};
constexpr int kCollision = 3;      // AVAHI_ENTRY_GROUP_COLLISION
constexpr int kFailure = 4;        // AVAHI_ENTRY_GROUP_FAILURE
constexpr int kEstablished = 2;    // AVAHI_ENTRY_GROUP_ESTABLISHED
constexpr std::chrono::milliseconds kRetry{2000};
constexpr int kServerRunning = 2;  // AVAHI_SERVER_RUNNING

class AvahiAnnouncer final : public LanAnnouncer {
 public:
  AvahiAnnouncer() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    task_ = std::jthread([this] { run(); });
  }
  ~AvahiAnnouncer() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    signal();
    task_.join();
    if (wake_ >= 0) ::close(wake_);
  }
  void announce(const LanService& service) override {
    {
      std::lock_guard lock(mutex_);
      wanted_ = service;
      changed_ = true;
    }
    signal();
  }
  void withdraw() override {
    {
      std::lock_guard lock(mutex_);
      wanted_.reset();
      changed_ = true;
    }
    signal();
  }

 private:
  void signal() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // The announcer's own task: the bus, its signals, and what is wanted.
  void run() {
    const SdBusLibrary& lib = sdBus();
    if (wake_ < 0) return;
    if (lib.loaded && lib.sd_bus_open_system(&bus_) >= 0) {
      // Avahi coming (or coming back), and its verdict on the name.
      (void)lib.sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameOwnerChanged", &AvahiAnnouncer::ownerChanged, this);
      (void)lib.sd_bus_match_signal(bus_, nullptr, kAvahi, nullptr, kEntryGroup, "StateChanged",
                                    &AvahiAnnouncer::stateChanged, this);
      // A service added while Avahi was starting may have been refused:
      // added again once it runs.
      (void)lib.sd_bus_match_signal(bus_, nullptr, kAvahi, "/", kServer, "StateChanged",
                                    &AvahiAnnouncer::serverStateChanged, this);
    } else {
      bus_ = nullptr;  // no system bus: nothing is announced
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        if (changed_) {
          current_ = wanted_;
          changed_ = false;
          republish_ = true;
        }
      }
      if (bus_) {
        while (lib.sd_bus_process(bus_, nullptr) > 0) {
        }
        if (renameWanted_ && current_) {
          renameWanted_ = false;
          current_->name = alternativeName(current_->name);
          republish_ = true;
        }
        if (republish_) {
          republish_ = false;
          freeGroup();
          if (current_) publish(*current_);
        }
      }
      pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
      if (bus_) {
        const int events = lib.sd_bus_get_events(bus_);
        fds[1] = {lib.sd_bus_get_fd(bus_), static_cast<short>(events < 0 ? POLLIN : events), 0};
      }
      // While Avahi answers but the service is not established (refused
      // while it started, for one), it is made again every little while.
      const bool retry = bus_ && current_ && avahiAnswered_ && !established_;
      if (::poll(fds, bus_ ? 2 : 1, retry ? static_cast<int>(kRetry.count()) : -1) == 0 && retry) republish_ = true;
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    if (bus_) {
      freeGroup();
      lib.sd_bus_flush_close_unref(bus_);
    }
  }

  static int ownerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sdBus().sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || std::strcmp(name, kAvahi) != 0) return 0;
    auto* a = static_cast<AvahiAnnouncer*>(self);
    a->group_.clear();  // the old Avahi's group went with it
    a->established_ = false;
    a->avahiAnswered_ = false;
    a->republish_ = after && *after;
    return 0;
  }
  static int serverStateChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* a = static_cast<AvahiAnnouncer*>(self);
    int state = 0;
    const char* error = nullptr;
    if (sdBus().sd_bus_message_read(m, "is", &state, &error) < 0) return 0;
    if (state == kServerRunning && (a->group_.empty() || a->groupFailed_)) a->republish_ = true;
    return 0;
  }
  static int stateChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* a = static_cast<AvahiAnnouncer*>(self);
    const char* path = sdBus().sd_bus_message_get_path(m);
    int state = 0;
    const char* error = nullptr;
    if (!path || a->group_ != path || sdBus().sd_bus_message_read(m, "is", &state, &error) < 0) return 0;
    if (state == kCollision) a->renameWanted_ = true;
    // Refused (Avahi was not yet running, for one): tried again once it runs.
    a->groupFailed_ = state == kFailure;
    a->established_ = state == kEstablished;
    return 0;
  }

  // A call to Avahi; its reply (to be unreferenced), or nullptr.
  sd_bus_message* call(sd_bus_message* message) {
    const SdBusLibrary& lib = sdBus();
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without C's compound literal
    const int r = lib.sd_bus_call(bus_, message, sdBusMicroseconds(kCallTimeout), &error, &reply);
    lib.sd_bus_error_free(&error);
    lib.sd_bus_message_unref(message);
    return r < 0 ? nullptr : reply;
  }
  sd_bus_message* newCall(const char* path, const char* interface, const char* member) {
    sd_bus_message* m = nullptr;
    return sdBus().sd_bus_message_new_method_call(bus_, &m, kAvahi, path, interface, member) < 0 ? nullptr : m;
  }

  // Announces `service`; on any failure (no Avahi) nothing, until Avahi comes.
  void publish(const LanService& service) {
    const SdBusLibrary& lib = sdBus();
    sd_bus_message* m = newCall("/", kServer, "EntryGroupNew");
    sd_bus_message* reply = m ? call(m) : nullptr;
    const char* path = nullptr;
    if (!reply || lib.sd_bus_message_read(reply, "o", &path) < 0 || !path) {
      if (reply) lib.sd_bus_message_unref(reply);
      return;
    }
    group_ = path;
    groupFailed_ = false;
    established_ = false;
    avahiAnswered_ = true;
    lib.sd_bus_message_unref(reply);
    // AddService(interface, protocol, flags, name, type, domain, host, port,
    // txt): every interface and protocol, the default domain and this host.
    m = newCall(group_.c_str(), kEntryGroup, "AddService");
    int r = m ? lib.sd_bus_message_append(m, "iiussssq", -1, -1, 0u, service.name.c_str(), service.type.c_str(), "",
                                          "", service.port)
              : -1;
    if (r >= 0) r = lib.sd_bus_message_open_container(m, 'a', "ay");
    for (const std::string& line : service.txt) {
      if (r >= 0) r = lib.sd_bus_message_append_array(m, 'y', line.data(), line.size());
    }
    if (r >= 0) r = lib.sd_bus_message_close_container(m);
    if (r < 0) {
      if (m) lib.sd_bus_message_unref(m);
      freeGroup();
      return;
    }
    reply = call(m);
    if (!reply) {
      freeGroup();
      return;
    }
    lib.sd_bus_message_unref(reply);
    m = newCall(group_.c_str(), kEntryGroup, "Commit");
    reply = m ? call(m) : nullptr;
    if (!reply) {
      freeGroup();
      return;
    }
    lib.sd_bus_message_unref(reply);
  }

  // The name Avahi offers in place of one taken on the network
  // ("Wickerlane 1cc4 #2").
  std::string alternativeName(const std::string& name) {
    const SdBusLibrary& lib = sdBus();
    sd_bus_message* m = newCall("/", kServer, "GetAlternativeServiceName");
    if (m && lib.sd_bus_message_append(m, "s", name.c_str()) < 0) {
      lib.sd_bus_message_unref(m);
      m = nullptr;
    }
    sd_bus_message* reply = m ? call(m) : nullptr;
    const char* other = nullptr;
    std::string result = reply && lib.sd_bus_message_read(reply, "s", &other) >= 0 && other ? other : name + " 2";
    if (reply) lib.sd_bus_message_unref(reply);
    return result;
  }

  void freeGroup() {
    if (group_.empty()) return;
    if (sd_bus_message* m = newCall(group_.c_str(), kEntryGroup, "Free")) {
      if (sd_bus_message* reply = call(m)) sdBus().sd_bus_message_unref(reply);
    }
    group_.clear();
  }

  const int wake_;
  std::mutex mutex_;  // guards wanted_, changed_, stopping_
  std::optional<LanService> wanted_;
  bool changed_ = false;
  bool stopping_ = false;
  // The announcer's task alone:
  sd_bus* bus_ = nullptr;
  std::optional<LanService> current_;
  std::string group_;  // the entry group's object path, while there is one
  bool republish_ = false;
  bool renameWanted_ = false;
  bool groupFailed_ = false;
  bool established_ = false;
  bool avahiAnswered_ = false;  // an entry group was made: Avahi is there
  std::jthread task_;
};

}  // namespace

std::unique_ptr<LanAnnouncer> makeLanAnnouncer() { return std::make_unique<AvahiAnnouncer>(); }

}  // namespace wickerlane::platform
