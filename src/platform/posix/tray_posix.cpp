// The tray icon on Linux: a StatusNotifierItem with its com.canonical.dbusmenu
// menu, served on the session bus through sd-bus on a task of its own that
// sleeps on the bus and an eventfd. It is registered with the
// StatusNotifierWatcher (the panel's side) when there is one, and again
// whenever a watcher appears; with none, nothing shows and nothing is said.
// Notifications stay with the session's notification service: the tray
// only applies the menu's "Notifications" choice to them.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix/autostart_entry.h"
#include "platform/posix/icon_pixmaps.h"
#include "platform/posix/sd_bus_library.h"
#include "platform/tray.h"
#include "platform/tray_choices.h"

namespace wickerlane::platform {
namespace {

// Object path of the StatusNotifierItem; openBus puts the item's vtable here and the watcher is
// told only the bus name, so hosts find the item at this path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Object path of the dbusmenu object; the item's Menu property hands this path to the host.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Used both as the watcher's well-known bus name and as its interface name in the
// RegisterStatusNotifierItem call; the NameOwnerChanged match in openBus names it as a literal.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// The themed icon name, given to hosts only when iconInstalled found a matching file; otherwise an
// empty name goes out and hosts fall back to the pixmaps.
constexpr const char* kIconName = "wickerlane";
// The systemd user unit that systemctl is asked about (is-enabled) and disables when start at
// login is turned off.
constexpr const char* kUnit = "wickerlane.service";
// systemctl answers at once; a user manager that hangs must not hold the
// menu for ever.
constexpr std::chrono::seconds kSystemctlTimeLimit{5};
// Upper bound for reading the autostart entry back, so a huge file there is not read whole into
// memory each time the menu is checked.
constexpr std::size_t kAutostartLimitBytes = 64 * 1024;
// A watcher not yet ready is asked again after 50 ms, 100 ms... six times
// in all (3 s).
constexpr std::chrono::milliseconds kRegisterRetry{50};
// Tries after the first call; registered compares attempts_ against this before it schedules
// another.
constexpr int kRegisterAttempts = 6;

// The menu, in order. Its ids are the dbusmenu item ids; 0 is the root.
enum class Entry { showPage = 1, openFolder, separator1, startAtLogin, notifications, separator2, quit };
// The menu's children in display order; appendLayout walks this array, so reordering it reorders
// the menu while the ids stay the same.
constexpr std::array kEntries{Entry::showPage,      Entry::openFolder,    Entry::separator1, Entry::startAtLogin,
                              Entry::notifications, Entry::separator2,    Entry::quit};

// Text for each clickable entry; separators get nullptr, which clicked uses to ignore them and
// itemProperties avoids by handling them first.
const char* label(Entry e) {
  switch (e) {
    case Entry::showPage: return "Show pairing page";
    case Entry::openFolder: return "Open pictures folder";
    case Entry::startAtLogin: return "Start at login";
    case Entry::notifications: return "Notifications";
    case Entry::quit: return "Quit";
    default: return nullptr;
  }
}

// Accepts every id from the root (0) to quit (7), including the separators; callers use it to turn
// away ids from hosts that name items not in this menu.
bool known(int id) { return id >= 0 && id <= static_cast<int>(Entry::quit); }

// This program's own file, for the autostart entry; a file replaced by an
// upgrade while it runs is named as the new one.
std::string ownProgram() {
  // readlink does not add a terminating NUL and reports only the byte count, so the buffer is
  // sized to PATH_MAX and cut to n afterwards.
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // n equal to the buffer size means the link may have been cut short, so an empty path is
  // returned rather than a truncated one.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends " (deleted)" to /proc/self/exe when the running file was unlinked;
  // stripping it gives the path the new file has.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// Whether the icon is installed where the desktop looks for it by name
// (XDG_DATA_HOME and XDG_DATA_DIRS, hicolor); else the pixmaps alone are
// given, since a host shows a missing name as a blank or a broken icon.
bool iconInstalled(const EnvironmentLookup& env) {
  // Built in lookup order: the user's data folder first (XDG_DATA_HOME, else HOME/.local/share),
  // then each system data folder.
  std::vector<std::filesystem::path> folders;
  if (auto home = nonEmpty(env, "XDG_DATA_HOME")) {
    folders.emplace_back(*home);
  } else if (auto h = nonEmpty(env, "HOME")) {
    folders.push_back(std::filesystem::path(*h) / ".local/share");
  }
  // Default from the XDG base directory rules, used when XDG_DATA_DIRS is unset or empty.
  std::string_view dirs = "/usr/local/share:/usr/share";
  const auto set = nonEmpty(env, "XDG_DATA_DIRS");
  if (set) dirs = *set;
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    // Relative and empty entries are skipped: "/a::b:/c" yields "/a" and "/c" only.
    if (dirs.substr(0, end).starts_with('/')) folders.emplace_back(dirs.substr(0, end));
    dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
  }
  // Shared by every exists call; on an error exists returns false, so an unreadable folder counts
  // as not having the icon and the search goes on.
  std::error_code error;
  for (const auto& folder : folders) {
    if (std::filesystem::exists(folder / "icons/hicolor/scalable/apps/wickerlane.svg", error) ||
        std::filesystem::exists(folder / "icons/hicolor/48x48/apps/wickerlane.png", error)) {
      return true;
    }
  }
  return false;
}

class LinuxTray final : public Tray {
 public:
  // Members are built in declaration order, so setup_ is filled before choices_ and tooltip_ read
  // from it; the eventfd is nonblocking so run's drain never stalls when only the bus woke poll.
  explicit LinuxTray(TraySetup setup)
      : setup_(std::move(setup)),
        choices_(setup_.choicesFile),
        launcher_(makeChildLauncher()),
        systemctlLauncher_(makeChildLauncher(kSystemctlTimeLimit)),
        notifications_(makeNotificationService()),
        tooltip_(setup_.tooltip),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        iconInstalled_(iconInstalled(setup_.env)) {
    // Without the eventfd or a session bus no task starts, made() reports false and makeTray hands
    // back nullptr.
    if (wake_ < 0 || !openBus()) return;
    task_ = std::jthread([this] { run(); });
  }

  // Only a started task is stopped; when the bus failed in the constructor there is nothing to
  // join.
  ~LinuxTray() override {
    if (task_.joinable()) {
      // Set before signal so that the task, once poll returns, sees it at the loop's test and
      // leaves instead of sleeping again.
      stopping_ = true;
      signal();
      task_.join();
    }
    // Runs after join, when no other thread touches bus_; run and quit set bus_ to nullptr after
    // closing it themselves, so it is closed once.
    if (bus_) sdBus().sd_bus_flush_close_unref(bus_);
    if (wake_ >= 0) ::close(wake_);
  }

  // True only when the constructor got the eventfd and the bus and started the task.
  bool made() const { return task_.joinable(); }

  // Called from other threads: the text is stored under the mutex, and the task announces it
  // through a NewToolTip signal, since bus_ belongs to the task alone.
  void setTooltip(std::string tooltip) override {
    {
      std::lock_guard lock(mutex_);
      tooltip_ = std::move(tooltip);
    }
    // Set after the text is stored, so a task that sees the flag also finds the new text when the
    // host then reads ToolTip.
    tooltipChanged_ = true;
    signal();
  }

  // Refused when the setup turned notifications off or the user unchecked them in the menu;
  // otherwise passed straight to the session's notification service.
  Result<void> show(const Notification& n, std::chrono::milliseconds timeout) override {
    if (!setup_.notifications || !choices_.notifications()) return fail("notifications are turned off");
    return notifications_->show(n, timeout);
  }
  // These three pass through to the notification service unchanged; the tray adds nothing to
  // clicks on notifications.
  bool listening() const override { return notifications_->listening(); }
  std::vector<std::string> awaitClicks(std::chrono::milliseconds wait) override {
    return notifications_->awaitClicks(wait);
  }
  void wake() override { notifications_->wake(); }

 private:
  // Adds 1 to the eventfd counter, which makes it readable and ends the task's poll; several
  // signals before a read collapse into one wake.
  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // The connection, the item's name and both objects; false (no tray) where
  // there is no session bus.
  bool openBus() {
    // sd-bus is loaded at run time; lib.loaded false means the library was not found, and the tray
    // is simply not made.
    const SdBusLibrary& lib = sdBus();
    if (!lib.loaded || lib.sd_bus_open_user(&bus_) < 0) {
      bus_ = nullptr;
      return false;
    }
    // The pid keeps the name unique per running copy, so two copies can each hold an item name.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // Each vtable gets this as userdata, which is how the static callbacks reach the tray; any
    // failing step undoes the connection so the constructor sees no bus.
    if (lib.sd_bus_request_name(bus_, name_.c_str(), 0) < 0 ||
        lib.sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemInterface, itemTable(), this) < 0 ||
        lib.sd_bus_add_object_vtable(bus_, nullptr, kMenuPath, kMenuInterface, menuTable(), this) < 0 ||
        // A watcher that comes (a panel started or restarted) gets the item.
        lib.sd_bus_add_match(bus_, nullptr,
                             "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                             "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                             &LinuxTray::watcherChanged, this) < 0) {
      // flush_close_unref also drops the name and objects added so far, since they belong to the
      // connection.
      lib.sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
      return false;
    }
    return true;
  }

  // The tray's own task.
  void run() {
    // Everything below runs on the task alone, which is why bus_, commands_, attempts_ and the
    // other task-only members need no lock.
    const SdBusLibrary& lib = sdBus();
    // Read once before any host can ask, so the first toggle-state reflects the files and the user
    // unit.
    startsAtLogin_ = startsAtLogin();
    registerWithWatcher();
    while (!stopping_) {
      int r = 0;
      // sd_bus_process handles one message per call and returns a positive value while it did
      // work; looping until it returns 0 drains everything queued, including the menu callbacks
      // that fill commands_.
      while ((r = lib.sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        // The session's bus went (the session ends): the icon with it, and
        // the program goes on.
        lib.sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        return;
      }
      // Set by watcherChanged during processing above; a new watcher starts with a fresh count of
      // tries.
      if (watcherCame_) {
        watcherCame_ = false;
        attempts_ = 0;
        registerWithWatcher();
      }
      // A due retry; registerWithWatcher clears retryAt_, so it fires once until registered sets
      // it again.
      if (retryAt_ && *retryAt_ <= std::chrono::steady_clock::now()) registerWithWatcher();
      // exchange clears the flag in the same step, so a setTooltip that lands after this line is
      // seen next time round.
      if (tooltipChanged_.exchange(false)) {
        (void)lib.sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
      }
      // After processing, so the replies to the clicks that queued these commands have been sent
      // first; quit closes bus_ here.
      runCommands();
      if (!bus_) return;  // quit
      // Two sources wake the task: the eventfd (stop, tooltip) and the bus descriptor, with the
      // events sd-bus asks for.
      pollfd fds[2] = {{wake_, POLLIN, 0}, {lib.sd_bus_get_fd(bus_), 0, 0}};
      const int events = lib.sd_bus_get_events(bus_);
      // A failing sd_bus_get_events falls back to waiting for input.
      fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
      (void)::poll(fds, 2, pollTimeout());
      // Reading resets the eventfd counter to zero; with nothing written the nonblocking read just
      // fails, which is ignored.
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
  }

  // Until sd-bus's next deadline (a call's reply) or the next try at
  // registering, or for ever.
  int pollTimeout() {
    // -1 makes poll wait with no limit when neither sd-bus nor a retry has a deadline.
    int timeout = -1;
    std::uint64_t until = 0;
    if (sdBus().sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // sd-bus deadlines are CLOCK_MONOTONIC microseconds, so the same clock is read and converted
      // to match.
      const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      // Rounded up so poll does not wake just before the deadline: 1500 µs left gives (1500 + 999)
      // / 1000 = 2 ms; a passed deadline gives 0, and huge values are capped at INT_MAX.
      timeout = until <= nowUs ? 0 : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, INT_MAX));
    }
    // The earlier of the two deadlines wins; a retry already due gives 0 so the loop runs it at
    // once.
    if (retryAt_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*retryAt_ - std::chrono::steady_clock::now());
      const int ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      // When sd-bus had no deadline, the retry's time is used alone.
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
  }

  // Any pending retry is dropped first; the reply callback decides whether a new one is set.
  void registerWithWatcher() {
    retryAt_.reset();
    // Not waited for: a watcher may ask for the item's properties before it
    // answers.
    (void)sdBus().sd_bus_call_method_async(bus_, nullptr, kWatcher, "/StatusNotifierWatcher", kWatcher,
                                           "RegisterStatusNotifierItem", &LinuxTray::registered, this, "s",
                                           name_.c_str());
  }

  // No watcher: nothing shows, and nothing is said. A watcher that has
  // taken its name but not yet put up its object (as one that has just
  // started may have) is asked again a little later, a few times.
  static int registered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // userdata is the this given to sd_bus_call_method_async.
    auto* self = static_cast<LinuxTray*>(userdata);
    const sd_bus_error* error = sdBus().sd_bus_message_get_error(m);
    // No error in the reply means the watcher took the item, so the count starts again for any
    // later watcher.
    if (!error || !error->name) {
      self->attempts_ = 0;
      return 0;
    }
    const std::string_view name = error->name;
    // These errors mean no watcher owns the name; giving up is right because watcherChanged calls
    // again when one appears. After kRegisterAttempts failed tries the item also stops asking.
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        self->attempts_ >= kRegisterAttempts) {
      return 0;
    }
    // Doubles the wait with each failure: attempts_ 0 gives 50 ms, 3 gives 400 ms, 5 gives 1600
    // ms, and the increment moves the count toward the limit.
    self->retryAt_ = std::chrono::steady_clock::now() + kRegisterRetry * (1 << self->attempts_++);
    return 0;
  }

  static int watcherChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    // NameOwnerChanged carries the name, the old owner and the new owner, all strings.
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    // A non-empty new owner means a watcher arrived; a watcher leaving has an empty new owner and
    // changes nothing.
    if (sdBus().sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && after && *after) {
      static_cast<LinuxTray*>(self)->watcherCame_ = true;
    }
    return 0;
  }

  // What the menu's clicks asked for, done once their replies are sent.
  void runCommands() {
    // Swapped out before running, so the list iterated is not the one callbacks append to, and
    // commands_ is left empty.
    std::vector<Entry> commands;
    // After the swap commands_ is empty, so each queued command runs once.
    commands.swap(commands_);
    for (const Entry e : commands) {
      switch (e) {
        case Entry::showPage:
          if (setup_.showPage) setup_.showPage();
          break;
        case Entry::openFolder:
          openFolder();
          break;
        case Entry::startAtLogin:
          setStartAtLogin(!startsAtLogin());
          menuChanged();
          break;
        case Entry::notifications:
          choices_.setNotifications(!choices_.notifications());
          menuChanged();
          break;
        case Entry::quit:
          // The icon goes with the connection; then the program ends.
          sdBus().sd_bus_flush_close_unref(bus_);
          bus_ = nullptr;
          // bus_ is nullptr now, so run returns right after this; commands queued after quit in
          // the same batch are not run.
          if (setup_.quit) setup_.quit();
          return;
        default:
          break;
      }
    }
  }

  void openFolder() {
    (void)makeFolders(setup_.picturesFolder, 0755);
    // Without xdg-open on the PATH the click does nothing; the folder was still made.
    const auto opener = findProgram("xdg-open", setup_.env);
    if (!opener) return;
    (void)launcher_->start({*opener, {utf8FromPath(setup_.picturesFolder)}, {}});
  }

  std::filesystem::path autostartEntry() const {
    // The autostart entry is looked for in the autostart folder under appDataFolder, named after
    // the program.
    return appDataFolder(setup_.env) / "autostart" / "wickerlane.desktop";
  }

  // Whether something starts Wickerlane at login: the XDG autostart entry,
  // or the user unit enabled.
  bool startsAtLogin() {
    // A missing or unreadable entry gives no text and the user unit is checked instead.
    const auto text = readWholeFile(autostartEntry(), kAutostartLimitBytes);
    if (text && autostartEntryStarts(*text)) return true;
    // With --quiet, systemctl is-enabled reports only through its exit status, so a successful run
    // means the unit is enabled; no systemctl counts as not enabled.
    return systemctl("is-enabled").has_value();
  }

  Result<void> systemctl(const char* verb) {
    // Looked up each time through the setup's environment, so a missing systemctl is a failed
    // result, not a crash.
    const auto program = findProgram("systemctl", setup_.env);
    if (!program) return fail("no systemctl");
    // Uses the launcher with the five-second limit, so a hung user manager cannot hold the task
    // for ever.
    return systemctlLauncher_->run({*program, {"--user", "--quiet", verb, kUnit}, {}});
  }

  // Off: whichever starts it stops doing so (the unit disabled through the
  // user manager, not stopped: this is the running program). On: the
  // autostart entry, which needs no user manager.
  void setStartAtLogin(bool on) {
    if (on) {
      // Only written when autostartEntryText gives a text for this program's path; otherwise
      // turning it on does nothing and menuChanged shows the check still off.
      if (const auto text = autostartEntryText(ownProgram())) {
        (void)makeFolders(autostartEntry().parent_path(), 0755);
        (void)replaceFile(autostartEntry(), *text, {.newFileMode = 0644});
      }
      return;
    }
    // Receives remove's error, so a missing entry is not a failure and no exception is thrown.
    std::error_code error;
    std::filesystem::remove(autostartEntry(), error);
    (void)systemctl("disable");
  }

  // A check changed: hosts fetch the layout anew.
  void menuChanged() {
    // Read back rather than assumed from the click, so the check shows what really took effect.
    startsAtLogin_ = startsAtLogin();
    // Hosts compare this number with the one in their cached layout; LayoutUpdated carries it with
    // parent 0, the whole menu.
    ++revision_;
    (void)sdBus().sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
  }

  // --- The item's properties and methods ---

  static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* self,
                      sd_bus_error*) {
    return static_cast<LinuxTray*>(self)->appendProperty(name, reply);
  }

  // Serves every property in itemTable through one switch on the name; the return is the sd-bus
  // append result, and -ENOENT for a name not served here.
  int appendProperty(std::string_view name, sd_bus_message* m) {
    const SdBusLibrary& lib = sdBus();
    if (name == "Category") return lib.sd_bus_message_append(m, "s", "ApplicationStatus");
    if (name == "Id") return lib.sd_bus_message_append(m, "s", "wickerlane");
    if (name == "Title") return lib.sd_bus_message_append(m, "s", "Wickerlane");
    if (name == "Status") return lib.sd_bus_message_append(m, "s", "Active");
    if (name == "WindowId") return lib.sd_bus_message_append(m, "i", 0);
    // An empty name when the icon file was not found, so hosts use IconPixmap instead of showing a
    // broken icon.
    if (name == "IconName") return lib.sd_bus_message_append(m, "s", iconInstalled_ ? kIconName : "");
    if (name == "IconPixmap") return appendPixmaps(m, iconPixmaps());
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName" ||
        name == "IconThemePath") {
      return lib.sd_bus_message_append(m, "s", "");
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return appendPixmaps(m, {});
    if (name == "ItemIsMenu") return lib.sd_bus_message_append(m, "b", 0);
    if (name == "Menu") return lib.sd_bus_message_append(m, "o", kMenuPath);
    // The only property that changes while running; it is read under the mutex because setTooltip
    // writes it from other threads.
    if (name == "ToolTip") {
      std::string tooltip;
      {
        std::lock_guard lock(mutex_);
        tooltip = tooltip_;
      }
      // The first line as the title, the rest below it.
      const auto end = tooltip.find('\n');
      // substr with npos takes the whole text: "A\nB\nC" gives title "A" and text "B\nC", and text
      // without a newline gives it all as the title and an empty body.
      const std::string title = tooltip.substr(0, end);
      const std::string text = end == std::string::npos ? "" : tooltip.substr(end + 1);
      // The struct is (icon name, pixmaps, title, text); every step runs only while the previous
      // ones succeeded.
      int r = lib.sd_bus_message_open_container(m, 'r', "sa(iiay)ss");
      if (r >= 0) r = lib.sd_bus_message_append(m, "s", iconInstalled_ ? kIconName : "");
      if (r >= 0) r = appendPixmaps(m, {});
      if (r >= 0) r = lib.sd_bus_message_append(m, "ss", title.c_str(), text.c_str());
      if (r >= 0) r = lib.sd_bus_message_close_container(m);
      return r;
    }
    // A negative errno from a property callback becomes the error the caller gets.
    return -ENOENT;
  }

  // Builds a(iiay): for each pixmap its width, height and raw bytes; an empty span gives an empty
  // array, used for the overlay and attention icons.
  static int appendPixmaps(sd_bus_message* m, std::span<const IconPixmap> pixmaps) {
    const SdBusLibrary& lib = sdBus();
    int r = lib.sd_bus_message_open_container(m, 'a', "(iiay)");
    for (const IconPixmap& p : pixmaps) {
      if (r >= 0) r = lib.sd_bus_message_open_container(m, 'r', "iiay");
      if (r >= 0) r = lib.sd_bus_message_append(m, "ii", p.width, p.height);
      // Four bytes a pixel, counted in size_t before multiplying: a 48x48 pixmap sends 9216 bytes.
      if (r >= 0) r = lib.sd_bus_message_append_array(m, 'y', p.argb, std::size_t(p.width) * p.height * 4);
      if (r >= 0) r = lib.sd_bus_message_close_container(m);
    }
    if (r >= 0) r = lib.sd_bus_message_close_container(m);
    return r;
  }

  // Activate (a left click): the page. The menu is the host's to show.
  static int activate(sd_bus_message* m, void* self, sd_bus_error*) {
    // Only queued; runCommands runs it after this reply has gone out.
    static_cast<LinuxTray*>(self)->commands_.push_back(Entry::showPage);
    return sdBus().sd_bus_reply_method_return(m, "");
  }
  // Serves SecondaryActivate, ContextMenu and Scroll with an empty reply so callers get no error.
  static int ignored(sd_bus_message* m, void*, sd_bus_error*) { return sdBus().sd_bus_reply_method_return(m, ""); }

  // --- The menu ---

  // Whether `name` is asked for: an empty list asks for all.
  static bool wanted(const std::vector<std::string>& names, std::string_view name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  }

  // One property of a menu item: a text, or a number.
  struct ItemProperty {
    // The dbusmenu property name, such as "label" or "toggle-state".
    const char* name;
    const char* text;  // nullptr: the number
    int number;
  };

  // Every property of a menu item (0 is the root).
  std::vector<ItemProperty> itemProperties(int id) const {
    // Cast before checking; callers pass only ids that known() accepts.
    const auto e = static_cast<Entry>(id);
    // The root only says it has children.
    if (id == 0) return {{"children-display", "submenu", 0}};
    if (e == Entry::separator1 || e == Entry::separator2) return {{"type", "separator", 0}};
    std::vector<ItemProperty> out{{"label", label(e), 0}};
    if (e == Entry::startAtLogin || e == Entry::notifications) {
      out.push_back({"toggle-type", "checkmark", 0});
      // The bool becomes 1 or 0; start at login uses the cached value rather than running
      // systemctl on each call, while notifications reads the choices file's state.
      out.push_back({"toggle-state", nullptr, e == Entry::startAtLogin ? startsAtLogin_ : choices_.notifications()});
    }
    return out;
  }

  // A property's value as a variant.
  static int appendValue(sd_bus_message* m, const ItemProperty& p) {
    // Wraps the value in a variant of type s or i, chosen by whether text is set.
    return p.text ? sdBus().sd_bus_message_append(m, "v", "s", p.text)
                  : sdBus().sd_bus_message_append(m, "v", "i", p.number);
  }

  // An item's properties named in `names` (all for none), as a{sv}.
  int appendItemProperties(sd_bus_message* m, int id, const std::vector<std::string>& names) {
    const SdBusLibrary& lib = sdBus();
    int r = lib.sd_bus_message_open_container(m, 'a', "{sv}");
    for (const ItemProperty& p : itemProperties(id)) {
      // Names not asked for are left out; wanted treats an empty list as asking for all.
      if (!wanted(names, p.name)) continue;
      if (r >= 0) r = lib.sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = lib.sd_bus_message_append(m, "s", p.name);
      if (r >= 0) r = appendValue(m, p);
      if (r >= 0) r = lib.sd_bus_message_close_container(m);
    }
    if (r >= 0) r = lib.sd_bus_message_close_container(m);
    return r;
  }

  // (ia{sv}av): the item, and its children to `depth` (-1: all).
  int appendLayout(sd_bus_message* m, int id, int depth, const std::vector<std::string>& names) {
    const SdBusLibrary& lib = sdBus();
    // Every container opened here is closed in reverse order below; once r is negative each later
    // step is skipped and the error is returned.
    int r = lib.sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = lib.sd_bus_message_append(m, "i", id);
    if (r >= 0) r = appendItemProperties(m, id, names);
    if (r >= 0) r = lib.sd_bus_message_open_container(m, 'a', "v");
    // Only the root has children; depth 0 stops there, and -1 never reaches 0, so the whole tree
    // comes back.
    if (id == 0 && depth != 0) {
      for (const Entry e : kEntries) {
        if (r >= 0) r = lib.sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        // Each child gets depth - 1: GetLayout(0, 1) gives the root and its seven items, each with
        // an empty child list.
        if (r >= 0) r = appendLayout(m, static_cast<int>(e), depth - 1, names);
        if (r >= 0) r = lib.sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = lib.sd_bus_message_close_container(m);
    if (r >= 0) r = lib.sd_bus_message_close_container(m);
    return r;
  }

  static int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
    const SdBusLibrary& lib = sdBus();
    // Reads an as argument; reading stops when sd_bus_message_read returns 0 at the array's end.
    int r = lib.sd_bus_message_enter_container(m, 'a', "s");
    const char* s = nullptr;
    while (r >= 0 && (r = lib.sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
    if (r >= 0) r = lib.sd_bus_message_exit_container(m);
    return r;
  }

  static int readIds(sd_bus_message* m, std::vector<int>& out) {
    const void* data = nullptr;
    std::size_t size = 0;
    // The pointer points into the message and size is in bytes, so the ints are copied out before
    // the message is released.
    const int r = sdBus().sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return r;
    // size in bytes: 12 bytes gives three ids.
    out.resize(size / sizeof(int));
    if (size) std::memcpy(out.data(), data, out.size() * sizeof(int));
    return r;
  }

  // Sends a reply built by `build`, or the error it returned.
  template <typename Build>
  static int reply(sd_bus_message* call, Build build) {
    const SdBusLibrary& lib = sdBus();
    sd_bus_message* out = nullptr;
    // A fresh reply to call; built, sent on the call's own bus (nullptr), and released whether or
    // not building succeeded.
    int r = lib.sd_bus_message_new_method_return(call, &out);
    if (r >= 0) r = build(out);
    if (r >= 0) r = lib.sd_bus_send(nullptr, out, nullptr);
    // The reply is released on every path, including failed building or sending.
    if (out) lib.sd_bus_message_unref(out);
    return r;
  }

  static int getLayout(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LinuxTray*>(userdata);
    int parent = 0, depth = 0;
    std::vector<std::string> names;
    // The arguments are read in order: parent id, depth, then the property names.
    int r = sdBus().sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = readStrings(m, names);
    if (r < 0) return r;
    // Ids outside the menu get an error reply instead of an empty layout.
    if (!known(parent)) return -ENOENT;
    return reply(m, [&](sd_bus_message* out) {
      // The revision goes first, then the layout of the asked-for item and its children.
      const int r2 = sdBus().sd_bus_message_append(out, "u", self->revision_);
      return r2 < 0 ? r2 : self->appendLayout(out, parent, depth, names);
    });
  }

  static int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LinuxTray*>(userdata);
    std::vector<int> ids;
    std::vector<std::string> names;
    int r = readIds(m, ids);
    if (r >= 0) r = readStrings(m, names);
    if (r < 0) return r;
    // Builds a(ia{sv}) with one entry per known id, in the order asked.
    return reply(m, [&](sd_bus_message* out) {
      const SdBusLibrary& lib = sdBus();
      int r2 = lib.sd_bus_message_open_container(out, 'a', "(ia{sv})");
      for (const int id : ids) {
        // Unknown ids are left out of the reply without an error.
        if (!known(id)) continue;
        if (r2 >= 0) r2 = lib.sd_bus_message_open_container(out, 'r', "ia{sv}");
        if (r2 >= 0) r2 = lib.sd_bus_message_append(out, "i", id);
        if (r2 >= 0) r2 = self->appendItemProperties(out, id, names);
        if (r2 >= 0) r2 = lib.sd_bus_message_close_container(out);
      }
      if (r2 >= 0) r2 = lib.sd_bus_message_close_container(out);
      return r2;
    });
  }

  static int getProperty(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LinuxTray*>(userdata);
    int id = 0;
    const char* name = nullptr;
    // Reads the item id and the property name.
    const int r = sdBus().sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    if (!known(id)) return -ENOENT;
    for (const ItemProperty& p : self->itemProperties(id)) {
      // The first property with that name is sent as a bare variant; an unset property, such as
      // toggle-state on a plain item, gives -ENOENT.
      if (std::string_view(name) == p.name) return reply(m, [&](sd_bus_message* out) { return appendValue(out, p); });
    }
    return -ENOENT;
  }

  // Event(id, "clicked", data, timestamp): the item's command, run once the
  // reply is sent.
  static int event(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LinuxTray*>(userdata);
    int id = 0;
    const char* kind = nullptr;
    // The event's data and timestamp are not read; only the id and kind matter.
    const int r = sdBus().sd_bus_message_read(m, "is", &id, &kind);
    if (r < 0) return r;
    if (!known(id)) return -ENOENT;
    self->clicked(id, kind);
    return sdBus().sd_bus_reply_method_return(m, "");
  }

  static int eventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LinuxTray*>(userdata);
    const SdBusLibrary& lib = sdBus();
    std::vector<int> unknown;
    // Each (isvu) entry is entered, its id and kind read, the data and timestamp skipped, and the
    // struct left; enter_container returns 0 after the last one.
    int r = lib.sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = lib.sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int id = 0;
      const char* kind = nullptr;
      r = lib.sd_bus_message_read(m, "is", &id, &kind);
      // Skips the variant data and the timestamp without decoding them.
      if (r >= 0) r = lib.sd_bus_message_skip(m, "vu");
      if (r >= 0) r = lib.sd_bus_message_exit_container(m);
      if (r < 0) break;
      // Known ids queue their command; unknown ones are sent back in the reply's ai as the ids
      // that failed.
      if (known(id)) {
        self->clicked(id, kind);
      } else {
        unknown.push_back(id);
      }
    }
    if (r >= 0) r = lib.sd_bus_message_exit_container(m);
    if (r < 0) return r;
    // An empty unknown list gives an empty array.
    return reply(m, [&](sd_bus_message* out) {
      return lib.sd_bus_message_append_array(out, 'i', unknown.data(), unknown.size() * sizeof(int));
    });
  }

  void clicked(int id, std::string_view kind) {
    // Hover and other kinds are ignored, and so is the root.
    if (kind != "clicked" || id == 0) return;
    const auto e = static_cast<Entry>(id);
    // Separators have no label and so are never queued.
    if (label(e)) commands_.push_back(e);
  }

  // Before the menu shows: whether its checks changed (start at login
  // turned on or off elsewhere, by systemctl or a settings program).
  bool refreshed() {
    // Asks the autostart entry and systemctl again, since they can change outside the menu.
    const bool now = startsAtLogin();
    if (now == startsAtLogin_) return false;
    startsAtLogin_ = now;
    ++revision_;
    return true;
  }

  static int aboutToShow(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LinuxTray*>(userdata);
    int id = 0;
    const int r = sdBus().sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    if (!known(id)) return -ENOENT;
    // Only the root asks for a refresh; the host refetches the layout when the answer is true.
    return sdBus().sd_bus_reply_method_return(m, "b", id == 0 && self->refreshed());
  }

  static int aboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LinuxTray*>(userdata);
    std::vector<int> ids;
    const int r = readIds(m, ids);
    if (r < 0) return r;
    // Like aboutToShow, only the root's presence matters.
    const bool root = std::find(ids.begin(), ids.end(), 0) != ids.end();
    const int changed = root && self->refreshed() ? 1 : 0;
    return reply(m, [&](sd_bus_message* out) {
      const SdBusLibrary& lib = sdBus();
      const int zero = 0;
      // The first array is the ids needing update: changed 0 gives an empty array, 1 gives [0],
      // the root.
      int r2 = lib.sd_bus_message_append_array(out, 'i', &zero, changed * sizeof(int));
      // The second array, the ids in error, is always empty here.
      if (r2 >= 0) r2 = lib.sd_bus_message_append_array(out, 'i', nullptr, 0);
      return r2;
    });
  }

  static int menuProperty(sd_bus*, const char*, const char*, const char* name, sd_bus_message* m, void*,
                          sd_bus_error*) {
    const SdBusLibrary& lib = sdBus();
    const std::string_view n = name;
    // The dbusmenu protocol version this object speaks.
    if (n == "Version") return lib.sd_bus_message_append(m, "u", 3u);
    if (n == "TextDirection") return lib.sd_bus_message_append(m, "s", "ltr");
    if (n == "Status") return lib.sd_bus_message_append(m, "s", "normal");
    // An as with zero elements: no extra icon theme folders.
    if (n == "IconThemePath") return lib.sd_bus_message_append(m, "as", 0);
    return -ENOENT;
  }

  // CONST tells sd-bus and clients that a property never changes, so no change signal is needed;
  // ToolTip alone is left without it because it changes and NewToolTip announces it.
  static constexpr auto kConst = SD_BUS_VTABLE_PROPERTY_CONST;
  static const sd_bus_vtable* itemTable();
  static const sd_bus_vtable* menuTable();

  // const after construction, so other threads may read it while the task runs.
  const TraySetup setup_;
  TrayChoices choices_;
  const std::unique_ptr<ChildLauncher> launcher_;
  const std::unique_ptr<ChildLauncher> systemctlLauncher_;
  const std::unique_ptr<NotificationService> notifications_;
  // tooltip_ is the one string both sides touch; the task copies it under this lock.
  std::mutex mutex_;     // guards tooltip_
  std::string tooltip_;
  // The eventfd signal writes and run reads; -1 when it could not be made.
  const int wake_;
  const bool iconInstalled_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> tooltipChanged_{false};
  // The tray's task alone:
  sd_bus* bus_ = nullptr;
  // The bus name requested in openBus and passed to the watcher on every registration.
  std::string name_;
  // Set by watcherChanged inside sd_bus_process and consumed by run after processing.
  bool watcherCame_ = false;
  int attempts_ = 0;                                       // registering tries that failed
  std::optional<std::chrono::steady_clock::time_point> retryAt_;  // the next one
  bool startsAtLogin_ = false;
  // Starts at 1 and grows with each change of a check; getLayout sends it with the layout.
  std::uint32_t revision_ = 1;
  // Filled by Activate, Event and EventGroup while the bus is processed, emptied by runCommands.
  std::vector<Entry> commands_;
  std::jthread task_;  // last: it ends before the rest goes
};

// Static table, so it outlives the bus objects that point to it; the signals are declared so that
// emitting NewToolTip matches a declared member.
const sd_bus_vtable* LinuxTray::itemTable() {
  static const sd_bus_vtable table[] = {
    sdBusVtableStart(),
    SD_BUS_PROPERTY("Category", "s", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("Id", "s", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("Title", "s", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("Status", "s", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("WindowId", "i", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("IconName", "s", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("IconThemePath", "s", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("OverlayIconName", "s", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("AttentionIconName", "s", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("AttentionMovieName", "s", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &LinuxTray::property, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", &LinuxTray::property, 0, kConst),
    SD_BUS_PROPERTY("Menu", "o", &LinuxTray::property, 0, kConst),
    SD_BUS_METHOD("Activate", "ii", "", &LinuxTray::activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", &LinuxTray::ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", &LinuxTray::ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", &LinuxTray::ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
  };
  return table;
}

// The dbusmenu object; UNPRIVILEGED lets any client of the session bus call these methods.
const sd_bus_vtable* LinuxTray::menuTable() {
  // LayoutUpdated is emitted by menuChanged; ItemsPropertiesUpdated and ItemActivationRequested
  // are declared for clients but never emitted here.
  static const sd_bus_vtable table[] = {
    sdBusVtableStart(),
    SD_BUS_PROPERTY("Version", "u", &LinuxTray::menuProperty, 0, kConst),
    SD_BUS_PROPERTY("TextDirection", "s", &LinuxTray::menuProperty, 0, kConst),
    SD_BUS_PROPERTY("Status", "s", &LinuxTray::menuProperty, 0, kConst),
    SD_BUS_PROPERTY("IconThemePath", "as", &LinuxTray::menuProperty, 0, kConst),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &LinuxTray::getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &LinuxTray::getGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", &LinuxTray::getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", &LinuxTray::event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &LinuxTray::eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", &LinuxTray::aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &LinuxTray::aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
  };
  return table;
}

}  // namespace

// The tray is built first and then checked, since a failure leaves a constructed object with no
// task.
std::unique_ptr<Tray> makeTray(TraySetup setup) {
  auto tray = std::make_unique<LinuxTray>(std::move(setup));
  // Without the eventfd or a session bus the caller gets no tray and the program runs without one.
  if (!tray->made()) return nullptr;
  return tray;
}

}  // namespace wickerlane::platform
