#include "delivery/desktop_programs.h"

#include "delivery/desktop_commands.h"
#include "platform/files.h"

namespace wickerlane {
namespace {

class WindowsDesktopActions final : public DesktopActions {
 public:
  WindowsDesktopActions(ProgramFinder find, platform::ChildLauncher& launcher)
      : find_(std::move(find)), launcher_(launcher) {}

  void copyTextWindows(std::string_view text) override {
    const auto command = windows_commands::copyText();
    if (auto program = find_(command.program)) (void)launcher_.run({*program, command.args, text});  // not looked at
  }

  void copyImageWindows(const std::filesystem::path& path) override {
    const auto command = windows_commands::copyImage(platform::utf8FromPath(path));
    if (auto program = find_(command.program)) (void)launcher_.run({*program, command.args, {}});
  }

  void openBrowser(std::string_view url) override {
    const auto command = windows_commands::openBrowser(url);
    if (auto program = find_(command.program)) (void)launcher_.start({*program, command.args, {}});
  }

 private:
  ProgramFinder find_;
  platform::ChildLauncher& launcher_;
};

std::string imageMimeType(const std::filesystem::path& path) {
  return path.extension() == ".png" ? "image/png" : "image/jpeg";
}

class LinuxDesktopActions final : public DesktopActions {
 public:
  LinuxDesktopActions(platform::EnvironmentLookup env, ProgramFinder find, platform::ChildLauncher& launcher)
      : env_(std::move(env)), find_(std::move(find)), launcher_(launcher) {}

  void copyTextWindows(std::string_view text) override {
    if (auto wl = waylandCopy()) {
      (void)launcher_.run({*wl, {}, text});  // outcome not looked at
    } else if (auto xclip = find_("xclip")) {
      (void)launcher_.run({*xclip, {"-selection", "clipboard"}, text});
    } else if (auto xsel = find_("xsel")) {
      (void)launcher_.run({*xsel, {"--clipboard", "--input"}, text});
    }
  }

  void copyImageWindows(const std::filesystem::path& path) override {
    const std::string mime = imageMimeType(path);
    if (auto wl = waylandCopy()) {
      (void)launcher_.run({*wl, {"--type", mime}, path});
    } else if (auto xclip = find_("xclip")) {
      (void)launcher_.run({*xclip, {"-selection", "clipboard", "-t", mime, "-i", platform::utf8FromPath(path)}, {}});
    }
  }

  void openBrowser(std::string_view url) override {
    if (auto open = find_("xdg-open")) (void)launcher_.start({*open, {std::string(url)}, {}});
  }

 private:
  std::optional<std::filesystem::path> waylandCopy() const {
    if (!platform::nonEmpty(env_, "WAYLAND_DISPLAY")) return std::nullopt;
    return find_("wl-copy");
  }

  platform::EnvironmentLookup env_;
  ProgramFinder find_;
  platform::ChildLauncher& launcher_;
};

}  // namespace

std::unique_ptr<DesktopActions> makeWindowsDesktopActions(ProgramFinder find, platform::ChildLauncher& launcher) {
  return std::make_unique<WindowsDesktopActions>(std::move(find), launcher);
}

std::unique_ptr<DesktopActions> makeLinuxDesktopActions(platform::EnvironmentLookup env, ProgramFinder find,
                                                        platform::ChildLauncher& launcher) {
  return std::make_unique<LinuxDesktopActions>(std::move(env), std::move(find), launcher);
}

}  // namespace wickerlane
