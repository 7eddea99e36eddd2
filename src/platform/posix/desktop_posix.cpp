#include "platform/desktop.h"

#include "platform/posix/child_process_posix.h"

namespace wickerlane::platform {
namespace {

std::string_view imageMimeType(const std::filesystem::path& path) {
  return path.extension() == ".png" ? "image/png" : "image/jpeg";
}

// Wayland's wl-copy when a Wayland session has it, else xclip, else xsel.
// Programs are looked up at every call, so that one installed while the
// program runs is used. With none found, the action does nothing.
class LinuxDesktopActions final : public DesktopActions {
 public:
  LinuxDesktopActions(EnvironmentLookup env, ChildLauncher& launcher)
      : env_(std::move(env)), launcher_(launcher) {}

  void copyTextWindows(std::string_view text) override {
    if (auto wl = waylandCopy()) {
      (void)launcher_.run({*wl, {}, text});  // outcome not looked at
    } else if (auto xclip = find("xclip")) {
      (void)launcher_.run({*xclip, {"-selection", "clipboard"}, text});
    } else if (auto xsel = find("xsel")) {
      (void)launcher_.run({*xsel, {"--clipboard", "--input"}, text});
    }
  }

  void copyImageWindows(const std::filesystem::path& path) override {
    const std::string mime(imageMimeType(path));
    if (auto wl = waylandCopy()) {
      (void)launcher_.run({*wl, {"--type", mime}, path});
    } else if (auto xclip = find("xclip")) {
      (void)launcher_.run({*xclip, {"-selection", "clipboard", "-t", mime, "-i", path.string()}, {}});
    }
  }

  void openBrowser(std::string_view url) override {
    if (auto open = find("xdg-open")) (void)launcher_.start({*open, {std::string(url)}, {}});
  }

 private:
  std::optional<std::filesystem::path> find(std::string_view name) const {
    return findOnSearchPath(name, env_("PATH").value_or(""));
  }
  std::optional<std::filesystem::path> waylandCopy() const {
    if (!nonEmpty(env_, "WAYLAND_DISPLAY")) return std::nullopt;
    return find("wl-copy");
  }

  EnvironmentLookup env_;
  ChildLauncher& launcher_;
};

}  // namespace

std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup env, ChildLauncher& launcher) {
  return std::make_unique<LinuxDesktopActions>(std::move(env), launcher);
}

std::unique_ptr<ChildLauncher> makeChildLauncher() { return std::make_unique<PosixChildLauncher>(); }

}  // namespace wickerlane::platform
