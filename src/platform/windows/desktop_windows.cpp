/*
 * Wraps the shared Windows desktop actions in a class that also owns the direct system desktop
 * they fall back on, so the fallback lives exactly as long as the actions that use it.
 */
#include "delivery/desktop_programs.h"
#include "platform/desktop.h"
#include "platform/system_desktop.h"
#include "platform/windows/wide.h"

namespace wickerlane::platform {
namespace {

// PowerShell and rundll32 first, the Win32 clipboard and ShellExecuteW
// where they are missing or fail; owns the latter.
class WindowsActions final : public DesktopActions {
 public:
  // direct_ is declared before actions_, so it is built first and its pointer is valid when
  // passed; it is also destroyed after actions_. Programs are looked up on the given environment's
  // PATH.
  WindowsActions(EnvironmentLookup env, ChildLauncher& launcher)
      : direct_(makeSystemDesktop()),
        actions_(makeWindowsDesktopActions([env](std::string_view name) { return findProgram(name, env); }, launcher,
                                           /*ownConsole=*/!processHasConsole(), direct_.get())) {}

  Result<void> copyTextWindows(std::string_view text) override { return actions_->copyTextWindows(text); }
  Result<void> copyImageWindows(const std::filesystem::path& path) override {
    return actions_->copyImageWindows(path);
  }
  Result<void> copyImageBytes(std::span<const std::uint8_t> picture, std::string_view mimeType) override {
    return actions_->copyImageBytes(picture, mimeType);
  }
  bool openBrowser(std::string_view url) override { return actions_->openBrowser(url); }

 private:
  const std::unique_ptr<SystemDesktop> direct_;
  const std::unique_ptr<DesktopActions> actions_;
};

}  // namespace

std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup env, ChildLauncher& launcher) {
  return std::make_unique<WindowsActions>(std::move(env), launcher);
}

}  // namespace wickerlane::platform
