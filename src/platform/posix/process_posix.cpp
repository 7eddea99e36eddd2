#include <csignal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/process.h"

namespace wickerlane::platform {

void prepareProcess() {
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
