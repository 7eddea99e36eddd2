#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.h"

namespace wickerlane {

// The clipboard, and the browser beside it: the three things the program
// does on the desktop, each by running one child program.
//
// The two clipboard operations keep the names copyTextWindows and
// copyImageWindows on every platform: they are the names the delivery rules
// give them (the program was Windows' first), the Windows bodies run exactly
// the PowerShell commands those rules name, and the Linux bodies (wl-copy,
// xclip, xsel) answer the same contract, so that the one delivery handler
// calls one interface wherever it runs.
//
// Each says whether it succeeded: the program was found and started and,
// for the two that wait, exited with status 0. A failure's
// message says why in words a user can act on ("no clipboard program found:
// install xclip, xsel or wl-clipboard", "xclip exited with status 1"); its
// kind is `notFound` when no program was there to ask. Any number of tasks
// may call the clipboard operations at once.
class DesktopActions {
 public:
  virtual ~DesktopActions() = default;

  // Puts `text` (bytes, unchanged) on the clipboard as plain text; returns
  // when the child has ended. The text travels on the child's standard input
  // only, never on its command line.
  [[nodiscard]] virtual Result<void> copyTextWindows(std::string_view text) = 0;

  // The same for a one-time code: where the desktop keeps a history of the
  // clipboard or syncs it to other devices, the code is kept out of both.
  // By default (where nothing can mark it), copyTextWindows.
  [[nodiscard]] virtual Result<void> copySecretText(std::string_view code) { return copyTextWindows(code); }

  // Puts the picture in the file at `path` (PNG or JPEG) on the clipboard as
  // an image, ready for Ctrl+V; returns when the child has ended.
  [[nodiscard]] virtual Result<void> copyImageWindows(const std::filesystem::path& path) = 0;

  // The same, with the file's content at hand (`content`, valid for the
  // call): a desktop that needs the picture's bytes (to offer a JPEG as PNG)
  // takes them from there and reads no file. By default, copyImageWindows.
  [[nodiscard]] virtual Result<void> copyImageFile(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> content) {
    (void)content;
    return copyImageWindows(path);
  }

  // The same for a picture held only in memory (`mimeType` image/png or
  // image/jpeg), for one that could not be saved. Fails where the platform
  // can put a picture on the clipboard only from a file.
  [[nodiscard]] virtual Result<void> copyImageBytes(std::span<const std::uint8_t> picture,
                                                    std::string_view mimeType) {
    (void)picture;
    (void)mimeType;
    return fail("a picture reaches the clipboard here only from its file");
  }

  // Starts the default browser on `url` and returns at once; the child is
  // reaped when it ends, never waited for here, so success means only that
  // it started. Start-up's task, the notifier's and the tray's, where a
  // start keeps no state.
  virtual bool openBrowser(std::string_view url) = 0;
};

}  // namespace wickerlane
