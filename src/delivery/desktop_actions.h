#pragma once

#include <filesystem>
#include <string_view>

namespace wickerlane {

// The three things the program does on the desktop, each by running one
// child program. Each says whether it succeeded: the program was found and
// started and, for the two that wait, exited with status 0. Any number of
// tasks may call the two clipboard operations at once.
class DesktopActions {
 public:
  virtual ~DesktopActions() = default;

  // Puts `text` (bytes, unchanged) on the clipboard as plain text; returns
  // when the child has ended. The text travels on the child's standard input
  // only, never on its command line.
  [[nodiscard]] virtual bool copyTextWindows(std::string_view text) = 0;

  // Puts the picture in the file at `path` (PNG or JPEG) on the clipboard as
  // an image, ready for Ctrl+V; returns when the child has ended.
  [[nodiscard]] virtual bool copyImageWindows(const std::filesystem::path& path) = 0;

  // Starts the default browser on `url` and returns at once; the child is
  // reaped when it ends, never waited for here, so success means only that
  // it started. Start-up's task, and the tray's on Windows, where a start
  // keeps no state.
  virtual bool openBrowser(std::string_view url) = 0;
};

}  // namespace wickerlane
