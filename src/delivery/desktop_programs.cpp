/*
 * Carries out three desktop actions (copying text, copying a picture, opening a URL) by running
 * helper programs, with one implementation for Windows and one for Linux. Each action names a
 * program, resolves it through the ProgramFinder, and hands a ChildSpec (program, arguments,
 * standard input) to the shared ChildLauncher. Copies use `run` and the browser uses `start`. The
 * factories return the actions behind the DesktopActions interface. The launcher is held by
 * reference, so it must outlive the actions.
 */
#include "delivery/desktop_programs.h"

#include "delivery/desktop_commands.h"
#include "platform/files.h"

namespace wickerlane {
namespace {

// Each action takes its command from windows_commands. When the program is not found or its launch
// fails, the action falls back to the SystemDesktop.
class WindowsDesktopActions final : public DesktopActions {
 public:
  WindowsDesktopActions(ProgramFinder find, platform::ChildLauncher& launcher, bool ownConsole,
                        platform::SystemDesktop* direct)
      : find_(std::move(find)), launcher_(launcher), ownConsole_(ownConsole), direct_(direct) {}

  // PowerShell's exit code tells: a script that throws (no clipboard, an
  // unreadable picture, a policy that blocks Add-Type) exits with 1. Where
  // it is missing, cannot start or fails, the system's own clipboard takes
  // the item.
  bool copyTextWindows(std::string_view text) override {
    // The command depends on whether the process has its own console.
    const auto command = windows_commands::copyText(ownConsole_);
    auto program = find_(command.program);
    // The text goes to the child on standard input, not as an argument, so it needs no quoting.
    if (program && launcher_.run({*program, command.args, text})) return true;
    return direct_ && direct_->copyText(text);
  }

  bool copyImageWindows(const std::filesystem::path& path) override {
    // The picture's path is put into the command as UTF-8, and the child gets no standard input.
    const auto command = windows_commands::copyImage(platform::utf8FromPath(path));
    auto program = find_(command.program);
    if (program && launcher_.run({*program, command.args, {}})) return true;
    return direct_ && direct_->copyImage(path);
  }

  bool openBrowser(std::string_view url) override {
    const auto command = windows_commands::openBrowser(url);
    auto program = find_(command.program);
    // The browser is launched with `start`, not `run`, so success means only that the launch
    // succeeded.
    if (program && launcher_.start({*program, command.args, {}})) return true;
    return direct_ && direct_->open(url);
  }

 private:
  ProgramFinder find_;
  platform::ChildLauncher& launcher_;
  const bool ownConsole_;
  // This may be null. Every fallback then returns false.
  platform::SystemDesktop* const direct_;
};

// Only an extension equal to ".png" gives image/png. Every other extension, including none, gives
// image/jpeg.
std::string imageMimeType(const std::filesystem::path& path) {
  return path.extension() == ".png" ? "image/png" : "image/jpeg";
}

class LinuxDesktopActions final : public DesktopActions {
 public:
  LinuxDesktopActions(platform::EnvironmentLookup env, ProgramFinder find, platform::ChildLauncher& launcher)
      : env_(std::move(env)), find_(std::move(find)), launcher_(launcher) {}

  // The first program found is the one asked; when it fails, no other is
  // tried (it has seen the item, and may have set the clipboard after all).
  bool copyTextWindows(std::string_view text) override {
    // wl-copy is tried only in a Wayland session. Otherwise xclip is tried, then xsel, and false
    // results when none is found.
    if (auto wl = waylandCopy()) return ran({*wl, {}, text});
    if (auto xclip = find_("xclip")) return ran({*xclip, {"-selection", "clipboard"}, text});
    if (auto xsel = find_("xsel")) return ran({*xsel, {"--clipboard", "--input"}, text});
    return false;
  }

  bool copyImageWindows(const std::filesystem::path& path) override {
    const std::string mime = imageMimeType(path);
    // wl-copy is given the picture file itself as standard input, whereas xclip below reads the
    // file named by its -i argument.
    if (auto wl = waylandCopy()) return ran({*wl, {"--type", mime}, path});
    if (auto xclip = find_("xclip")) {
      return ran({*xclip, {"-selection", "clipboard", "-t", mime, "-i", platform::utf8FromPath(path)}, {}});
    }
    return false;
  }

  bool openBrowser(std::string_view url) override {
    auto open = find_("xdg-open");
    // The URL is xdg-open's only argument. There is no fallback, so an absent xdg-open gives
    // false.
    return open && launcher_.start({*open, {std::string(url)}, {}});
  }

 private:
  // The launcher's error is dropped; callers see only success or failure.
  bool ran(const platform::ChildSpec& child) { return bool(launcher_.run(child)); }

  std::optional<std::filesystem::path> waylandCopy() const {
    // An unset or empty WAYLAND_DISPLAY skips the search for wl-copy.
    if (!platform::nonEmpty(env_, "WAYLAND_DISPLAY")) return std::nullopt;
    return find_("wl-copy");
  }

  platform::EnvironmentLookup env_;
  ProgramFinder find_;
  platform::ChildLauncher& launcher_;
};

}  // namespace

// The launcher is kept by reference, while the finder and the optional SystemDesktop pointer are
// stored.
std::unique_ptr<DesktopActions> makeWindowsDesktopActions(ProgramFinder find, platform::ChildLauncher& launcher,
                                                          bool ownConsole, platform::SystemDesktop* direct) {
  return std::make_unique<WindowsDesktopActions>(std::move(find), launcher, ownConsole, direct);
}

std::unique_ptr<DesktopActions> makeLinuxDesktopActions(platform::EnvironmentLookup env, ProgramFinder find,
                                                        platform::ChildLauncher& launcher) {
  return std::make_unique<LinuxDesktopActions>(std::move(env), std::move(find), launcher);
}

}  // namespace wickerlane
