#pragma once

#include <filesystem>
#include <string_view>

namespace wickerlane {

// The three things the program does on the desktop, each by running one
// child program. None reports an outcome: a missing program, a failed start
// or a non-zero exit goes unnoticed, and the caller goes on as after success.
// Any number of tasks may call the two clipboard operations at once.
class DesktopActions {
 public:
  virtual ~DesktopActions() = default;

  // Puts `text` (bytes, unchanged) on the clipboard as plain text; returns
  // when the child has ended. The text travels on the child's standard input
  // only, never on its command line.
  virtual void copyTextWindows(std::string_view text) = 0;

  // Puts the picture in the file at `path` (PNG or JPEG) on the clipboard as
  // an image, ready for Ctrl+V; returns when the child has ended.
  virtual void copyImageWindows(const std::filesystem::path& path) = 0;

  // Starts the default browser on `url` and returns at once; the child is
  // reaped when it ends, never waited for here. Start-up's task only.
  virtual void openBrowser(std::string_view url) = 0;
};

}  // namespace wickerlane
