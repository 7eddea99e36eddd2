/*
 * Fills any buffer from the system's preferred generator in chunks of at most 2^30 bytes, so each
 * count fits a ULONG. If any call fails, one line goes to standard error and the process ends, so
 * callers never see unfilled bytes.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <string_view>

#include "platform/random_source.h"

namespace wickerlane::platform {

RandomSource systemRandomSource() {
  return [](std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - filled, 1u << 30));
      if (BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        constexpr std::string_view kMessage = "wickerlane: the system's random source failed\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kMessage.data(), static_cast<DWORD>(kMessage.size()), &written,
                  nullptr);
        // _Exit skips atexit handlers and destructors, ending at once.
        std::_Exit(EXIT_FAILURE);
      }
      filled += chunk;
    }
  };
}

}  // namespace wickerlane::platform
