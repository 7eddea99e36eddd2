#include <windows.h>

#include "platform/console.h"
#include "platform/windows/write_all.h"

namespace wickerlane::platform {

namespace {

LineSink writerTo(DWORD which) {
  return [which](std::string_view line) {
    // The bytes as they are (no CR added before LF, no code page applied):
    // one WriteFile for the whole line, resumed only if the system took part.
    const HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    (void)writeAll(out, line);  // a console that is gone takes nothing, and that is not reported
  };
}

}  // namespace

LineSink standardOutput() { return writerTo(STD_OUTPUT_HANDLE); }
LineSink standardError() { return writerTo(STD_ERROR_HANDLE); }

bool standardOutputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace wickerlane::platform
