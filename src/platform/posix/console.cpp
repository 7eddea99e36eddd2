#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace wickerlane::platform {

namespace {

LineSink writerTo(int fd) {
  return [fd](std::string_view line) {
    // One write for the whole line; the loop only resumes a write that the
    // system cut short.
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

}  // namespace

LineSink standardOutput() { return writerTo(STDOUT_FILENO); }
LineSink standardError() { return writerTo(STDERR_FILENO); }

}  // namespace wickerlane::platform
