/*
 * Fills a buffer from getrandom, looping over short reads and EINTR. Any other failure ends the
 * process at once.
 */
#include "platform/random_source.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace wickerlane::platform {

RandomSource systemRandomSource() {
  return [](std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
      const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // Reported with write(2) and ended with _Exit, which runs no destructors or atexit
        // handlers.
        constexpr std::string_view kMessage = "wickerlane: the system's random source failed\n";
        (void)!write(STDERR_FILENO, kMessage.data(), kMessage.size());
        std::_Exit(EXIT_FAILURE);
      }
    }
  };
}

}  // namespace wickerlane::platform
