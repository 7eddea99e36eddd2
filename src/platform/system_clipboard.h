#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"

namespace wickerlane::platform {

// The desktop reached through the system's own calls rather than a child
// program: where the clipboard programs are missing or fail, the item still
// reaches the clipboard. Each clipboard call fails with why, in words a user
// can act on ("another program (KeePass.exe) held the clipboard", "the
// picture could not be decoded"). Any task.
class SystemDesktop {
 public:
  virtual ~SystemDesktop() = default;
  // `text` (UTF-8) as plain text, line breaks as they are.
  [[nodiscard]] virtual Result<void> copyText(std::string_view text) = 0;
  // The same, marked to be kept out of the clipboard's history and of its
  // sync to other devices (a one-time code).
  [[nodiscard]] virtual Result<void> copySecretText(std::string_view text) { return copyText(text); }
  // The PNG or JPEG picture in the file, decoded, as an image.
  [[nodiscard]] virtual Result<void> copyImage(const std::filesystem::path& path) = 0;
  // The same for a picture held in memory (a PNG keeps its bytes as PNG too).
  [[nodiscard]] virtual Result<void> copyImageBytes(std::span<const std::uint8_t> picture, bool isPng) = 0;
  // Opens a web address in the default browser; returns once it is started.
  [[nodiscard]] virtual bool open(std::string_view url) = 0;
};

// Windows: the Win32 clipboard (CF_UNICODETEXT, for a secret with the three
// formats that keep it out of the Win+V history and the cloud clipboard; a
// picture decoded by WIC as
// CF_DIB, and a PNG's own bytes as "PNG"), retrying while another program
// holds it, and ShellExecuteW. Elsewhere: nullptr.
std::unique_ptr<SystemDesktop> makeSystemDesktop();

}  // namespace wickerlane::platform
