#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace wickerlane::platform {

LineSink standardOutput() {
  return [](std::string_view line) {
    // One write for the whole line; the loop only resumes a write that the
    // system cut short.
    while (!line.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

}  // namespace wickerlane::platform
