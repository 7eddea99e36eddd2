#include <windows.h>

#include "platform/console.h"

namespace wickerlane::platform {

namespace {

LineSink writerTo(DWORD which) {
  return [which](std::string_view line) {
    // The bytes as they are (no CR added before LF, no code page applied):
    // one WriteFile for the whole line, resumed only if the system took part.
    const HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    while (!line.empty()) {
      DWORD written = 0;
      if (!WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written == 0) return;
      line.remove_prefix(written);
    }
  };
}

}  // namespace

LineSink standardOutput() { return writerTo(STD_OUTPUT_HANDLE); }
LineSink standardError() { return writerTo(STD_ERROR_HANDLE); }

}  // namespace wickerlane::platform
