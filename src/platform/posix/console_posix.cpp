#include "platform/console.h"

#include <unistd.h>

#include "platform/posix/posix_io.h"

namespace wickerlane::platform {

namespace {

LineSink writerTo(int fd) {
  return [fd](std::string_view line) {
    // One write for the whole line, resumed only where the system cut it
    // short; a console that is gone takes nothing, and that is not reported.
    (void)writeAll(fd, line);
  };
}

}  // namespace

LineSink standardOutput() { return writerTo(STDOUT_FILENO); }
LineSink standardError() { return writerTo(STDERR_FILENO); }

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace wickerlane::platform
