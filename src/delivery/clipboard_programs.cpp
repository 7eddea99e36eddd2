#include "delivery/clipboard_programs.h"

#include "delivery/clipboard_commands.h"
#include "platform/files.h"

namespace wickerlane {
namespace {

// Where another program held the clipboard, sending the item again helps.
constexpr char kSendAgain[] = ": send it again";

class WindowsDesktopActions final : public DesktopActions {
 public:
  WindowsDesktopActions(ProgramFinder find, platform::ChildLauncher& launcher, bool ownConsole,
                        platform::SystemDesktop* direct)
      : find_(std::move(find)), launcher_(launcher), ownConsole_(ownConsole), direct_(direct) {}

  // PowerShell's exit code tells: a script that throws (no clipboard, an
  // unreadable picture, a policy that blocks Add-Type) exits with 1. Where
  // it is missing, cannot start or fails, the system's own clipboard takes
  // the item.
  Result<void> copyTextWindows(std::string_view text) override {
    const auto command = windows_commands::copyText(ownConsole_);
    auto ran = runFound(command.program, command.args, text);
    if (ran || !direct_) return ran;
    return orBoth(ran, direct_->copyText(text));
  }

  // PowerShell's Set-Clipboard cannot mark a code to be kept out of the
  // clipboard's history and the cloud clipboard: the system's clipboard
  // takes it first, and PowerShell only where that fails.
  Result<void> copySecretText(std::string_view code) override {
    const auto command = windows_commands::copyText(ownConsole_);
    if (!direct_) return runFound(command.program, command.args, code);
    auto direct = direct_->copySecretText(code);
    if (direct) return direct;
    return orBoth(runFound(command.program, command.args, code), direct);
  }

  Result<void> copyImageWindows(const std::filesystem::path& path) override {
    const auto command = windows_commands::copyImage(platform::utf8FromPath(path));
    auto ran = runFound(command.program, command.args, {});
    if (ran || !direct_) return ran;
    return orBoth(ran, direct_->copyImage(path));
  }

  // PowerShell's script reads a file: only the system's clipboard takes a
  // picture from memory.
  Result<void> copyImageBytes(std::span<const std::uint8_t> picture, std::string_view mimeType) override {
    if (!direct_) return fail("the Windows clipboard refused the picture");
    auto direct = direct_->copyImageBytes(picture, mimeType == "image/png");
    if (!direct && direct.error().kind == ErrorKind::refused) return fail(direct.error().kind, direct.error().message + kSendAgain);
    return direct;
  }

  bool openBrowser(std::string_view url) override {
    const auto command = windows_commands::openBrowser(url);
    auto program = find_(command.program);
    if (program && launcher_.start({*program, command.args, {}})) return true;
    return direct_ && direct_->open(url);
  }

 private:
  Result<void> runFound(std::string_view name, const std::vector<std::string>& args,
                        std::variant<std::monostate, std::string_view, std::filesystem::path> input) {
    auto program = find_(name);
    if (!program) return fail(ErrorKind::notFound, "Windows PowerShell was not found");
    return launcher_.run({*program, args, input});
  }

  // PowerShell's outcome, or else the system clipboard's; when both failed,
  // why in words a user can act on: a clipboard held by another program
  // first (sending again helps), else PowerShell's failure and then the
  // clipboard's.
  static Result<void> orBoth(const Result<void>& program, const Result<void>& direct) {
    if (program || direct) return {};
    if (direct.error().kind == ErrorKind::refused) {
      return fail(ErrorKind::refused, direct.error().message + kSendAgain + " (" + program.error().message + ")");
    }
    return fail(program.error().kind, program.error().message + ", and " + direct.error().message);
  }


  ProgramFinder find_;
  platform::ChildLauncher& launcher_;
  const bool ownConsole_;
  platform::SystemDesktop* const direct_;
};

constexpr std::string_view kPngType = "image/png";
constexpr std::string_view kJpegType = "image/jpeg";

std::string_view imageMimeType(const std::filesystem::path& path) {
  return path.extension() == ".png" ? kPngType : kJpegType;
}

// The largest picture read back from its file to be offered as PNG: what
// the local server and the relay let through.
constexpr std::size_t kLargestPictureBytes = std::size_t{256} << 20;

Failure noClipboardProgram(bool forImages) {
  return fail(ErrorKind::notFound, forImages ? "no clipboard program for pictures found: install xclip or wl-clipboard"
                                             : "no clipboard program found: install xclip, xsel or wl-clipboard");
}

class LinuxDesktopActions final : public DesktopActions {
 public:
  LinuxDesktopActions(platform::EnvironmentLookup env, ProgramFinder find, platform::ChildLauncher& launcher,
                      PngEncoder toPng)
      : env_(std::move(env)), find_(std::move(find)), launcher_(launcher), toPng_(std::move(toPng)) {}

  // The first program found is the one asked; when it fails, no other is
  // tried (it has seen the item, and may have set the clipboard after all).
  Result<void> copyTextWindows(std::string_view text) override {
    if (auto wl = waylandCopy()) return launcher_.run({*wl, {}, text});
    if (auto xclip = find_("xclip")) return launcher_.run({*xclip, {"-selection", "clipboard"}, text});
    if (auto xsel = find_("xsel")) return launcher_.run({*xsel, {"--clipboard", "--input"}, text});
    return noClipboardProgram(false);
  }

  Result<void> copyImageWindows(const std::filesystem::path& path) override {
    if (offeredAsPng(path)) {
      if (auto jpeg = platform::readWholeFile(path, kLargestPictureBytes)) {
        return copyAsPng(path, {reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()});
      }
    }
    return copyFile(path);
  }

  Result<void> copyImageFile(const std::filesystem::path& path, std::span<const std::uint8_t> content) override {
    return offeredAsPng(path) ? copyAsPng(path, content) : copyFile(path);
  }

  Result<void> copyImageBytes(std::span<const std::uint8_t> picture, std::string_view mimeType) override {
    if (mimeType == kJpegType && toPng_ && clipboardProgramFound()) {
      if (auto png = toPng_(picture)) return copyBytes(*png, kPngType);
    }
    return copyBytes({reinterpret_cast<const char*>(picture.data()), picture.size()}, mimeType);
  }

  bool openBrowser(std::string_view url) override {
    auto open = find_("xdg-open");
    return open && launcher_.start({*open, {std::string(url)}, {}});
  }

 private:
  bool clipboardProgramFound() const { return waylandCopy() || find_("xclip"); }

  // A JPEG is offered as PNG, which every program that pastes pictures
  // takes (the file stays the JPEG that came); never decoded for nothing.
  bool offeredAsPng(const std::filesystem::path& path) const {
    return imageMimeType(path) == kJpegType && toPng_ && clipboardProgramFound();
  }
  // The JPEG's bytes as PNG, or its file as it is where they do not decode.
  Result<void> copyAsPng(const std::filesystem::path& path, std::span<const std::uint8_t> jpeg) {
    if (auto png = toPng_(jpeg)) return copyBytes(*png, kPngType);
    return copyFile(path);
  }

  // The file by its path, as it is: both programs read it themselves.
  Result<void> copyFile(const std::filesystem::path& path) {
    const std::string_view mime = imageMimeType(path);
    if (auto wl = waylandCopy()) return launcher_.run({*wl, {"--type", std::string(mime)}, path});
    if (auto xclip = find_("xclip")) {
      return launcher_.run(
          {*xclip, {"-selection", "clipboard", "-t", std::string(mime), "-i", platform::utf8FromPath(path)}, {}});
    }
    return noClipboardProgram(true);
  }

  // The picture on the child's standard input: both programs read it there.
  Result<void> copyBytes(std::string_view picture, std::string_view mime) {
    if (auto wl = waylandCopy()) return launcher_.run({*wl, {"--type", std::string(mime)}, picture});
    if (auto xclip = find_("xclip")) {
      return launcher_.run({*xclip, {"-selection", "clipboard", "-t", std::string(mime)}, picture});
    }
    return noClipboardProgram(true);
  }

  std::optional<std::filesystem::path> waylandCopy() const {
    if (!platform::nonEmpty(env_, "WAYLAND_DISPLAY")) return std::nullopt;
    return find_("wl-copy");
  }

  platform::EnvironmentLookup env_;
  ProgramFinder find_;
  platform::ChildLauncher& launcher_;
  const PngEncoder toPng_;
};

}  // namespace

std::unique_ptr<DesktopActions> makeWindowsDesktopActions(ProgramFinder find, platform::ChildLauncher& launcher,
                                                          bool ownConsole, platform::SystemDesktop* direct) {
  return std::make_unique<WindowsDesktopActions>(std::move(find), launcher, ownConsole, direct);
}

std::unique_ptr<DesktopActions> makeLinuxDesktopActions(platform::EnvironmentLookup env, ProgramFinder find,
                                                        platform::ChildLauncher& launcher, PngEncoder toPng) {
  return std::make_unique<LinuxDesktopActions>(std::move(env), std::move(find), launcher, std::move(toPng));
}

}  // namespace wickerlane
