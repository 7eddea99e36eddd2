#include <windows.h>

#include <cstdlib>

#include "platform/process.h"
#include "platform/windows/has_console.h"

namespace wickerlane::platform {
namespace {

UINT gInputCodePage = 0;   // the console's before this process set its own
UINT gOutputCodePage = 0;
std::function<void()>* gEnd = nullptr;

void restoreCodePages() {
  if (gInputCodePage != 0) SetConsoleCP(gInputCodePage);
  if (gOutputCodePage != 0) SetConsoleOutputCP(gOutputCodePage);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (gEnd) (*gEnd)();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void prepareProcess() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Console lines are UTF-8 bytes; a console window shows them as such
  // instead of in its OEM code page. The input code page too: PowerShell,
  // sharing this console, decodes the text on its standard input by it,
  // and an OEM code page (437, 850) would garble everything outside ASCII.
  // A process without a console gets 0 from both and changes nothing.
  gInputCodePage = GetConsoleCP();
  gOutputCodePage = GetConsoleOutputCP();
  if (gInputCodePage != 0) SetConsoleCP(CP_UTF8);
  if (gOutputCodePage != 0) SetConsoleOutputCP(CP_UTF8);
  std::atexit(restoreCodePages);
  // A console window of its own (started from Explorer or a shortcut, not
  // from a shell, whose window would keep its title) says what it is.
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) SetConsoleTitleW(L"Wickerlane");
}

void whenAskedToEnd(std::function<void()> end) {
  gEnd = new std::function<void()>(std::move(end));  // lives as long as the process
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void endProcess(int code) {
  restoreCodePages();
  ExitProcess(static_cast<UINT>(code));
}

bool childrenNeedOwnConsole() { return !processHasConsole(); }

}  // namespace wickerlane::platform
