#pragma once

#include <windows.h>

namespace wickerlane::platform {

// True when the process has a console, which its console children share
// (a process without one has input code page 0).
inline bool processHasConsole() { return GetConsoleCP() != 0; }

}  // namespace wickerlane::platform
