#include <windows.h>

#include "platform/process.h"

namespace wickerlane::platform {

void prepareProcess() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Console lines are UTF-8 bytes; a console window shows them as such
  // instead of in its OEM code page.
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace wickerlane::platform
