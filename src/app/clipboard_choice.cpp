/*
 * Chooses the desktop actions for the platform the program runs on. On Windows a wrapper owns the
 * system desktop and forwards every call to the Windows action set built over it; elsewhere the
 * Linux set gets the environment, the program finder and a JPEG-to-PNG encoder.
 */
#include "app/clipboard_choice.h"

#include "delivery/clipboard_programs.h"
#include "platform/machine.h"
#include "platform/picture_codec.h"
#include "platform/process.h"
#include "platform/system_clipboard.h"

namespace wickerlane {
namespace {

// The Windows set with the system's own desktop behind it, which it owns.
class WithSystemDesktop final : public DesktopActions {
 public:
  // direct_ is declared before actions_, so it is built first and its pointer is valid when handed
  // to the Windows set; destruction runs in reverse, so actions_ goes before the desktop it points
  // at.
  WithSystemDesktop(ProgramFinder find, platform::ChildLauncher& launcher)
      : direct_(platform::makeSystemDesktop()),
        actions_(makeWindowsDesktopActions(std::move(find), launcher, platform::childrenNeedOwnConsole(),
                                           direct_.get())) {}

  Result<void> copyTextWindows(std::string_view text) override { return actions_->copyTextWindows(text); }
  Result<void> copySecretText(std::string_view code) override { return actions_->copySecretText(code); }
  Result<void> copyImageWindows(const std::filesystem::path& path) override {
    return actions_->copyImageWindows(path);
  }
  Result<void> copyImageFile(const std::filesystem::path& path, std::span<const std::uint8_t> content) override {
    return actions_->copyImageFile(path, content);
  }
  Result<void> copyImageBytes(std::span<const std::uint8_t> picture, std::string_view mimeType) override {
    return actions_->copyImageBytes(picture, mimeType);
  }
  bool openBrowser(std::string_view url) override { return actions_->openBrowser(url); }

 private:
  const std::unique_ptr<platform::SystemDesktop> direct_;
  const std::unique_ptr<DesktopActions> actions_;
};

}  // namespace

std::unique_ptr<DesktopActions> makePlatformDesktopActions(platform::EnvironmentLookup env,
                                                           platform::ChildLauncher& launcher) {
  // The lambda holds its own copy of env, taken before env is moved into the Linux set, so finding
  // programs keeps working afterwards.
  auto find = [env](std::string_view name) { return platform::findProgram(name, env); };
  if (platform::desktopPrograms() == platform::DesktopPrograms::windows) {
    return std::make_unique<WithSystemDesktop>(std::move(find), launcher);
  }
  return makeLinuxDesktopActions(std::move(env), std::move(find), launcher, platform::jpegToPngEncoder());
}

}  // namespace wickerlane
