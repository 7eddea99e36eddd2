#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/process.h"

namespace wickerlane::platform {

void prepareProcess() {
  // A launcher may start the program with standard input, output or error
  // closed; the next descriptor opened (a client's connection, say) would
  // then take its number and receive the console's lines. Each closed one is
  // opened onto the null device first, in order, so that it gets its own
  // number back.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) ::close(null);  // the number was taken meanwhile: nothing to mend
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Buffers from 1 MiB up (a photo's text, a screenshot) are mapped on their
  // own and go back to the system when freed. Left to itself, glibc raises
  // this bound after each large buffer it frees (up to 32 MiB), and keeps
  // what it then allocates from its heaps for good: a program that runs for
  // weeks would keep the memory of its largest items.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace wickerlane::platform

namespace wickerlane::platform {

void whenAskedToEnd(std::function<void()>) {}

void endProcess(int code) { ::_exit(code); }

bool childrenNeedOwnConsole() { return false; }

}  // namespace wickerlane::platform
