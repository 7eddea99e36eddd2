#include <csignal>

#include "platform/process.h"

namespace wickerlane::platform {

void prepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace wickerlane::platform
