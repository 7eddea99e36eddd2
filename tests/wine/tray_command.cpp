// Drives the tray of a running Wickerlane as the shell and the user would,
// for the tests under wine: finds its window and sends it what a menu
// choice, a click or taskkill sends.
// Usage: tray_command wait SECONDS | gone SECONDS | command ID | close | click | balloon-click
// Exits 0 when done (or, for wait and gone, when the window came or went in
// time), 1 otherwise.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

constexpr UINT kIconMessage = WM_APP + 1;

HWND trayWindow() { return FindWindowW(L"WickerlaneTray", nullptr); }

bool waitFor(bool present, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if ((trayWindow() != nullptr) == present) return true;
    Sleep(50);
  }
  return false;
}

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Prints each visible top-level window of the desktop as "class|text".
BOOL CALLBACK listWindow(HWND window, LPARAM file) {
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t name[256] = {}, text[1024] = {};
  GetClassNameW(window, name, 256);
  GetWindowTextW(window, text, 1024);
  const std::string line = utf8(name) + "|" + utf8(text) + "\n";
  DWORD written = 0;
  WriteFile(reinterpret_cast<HANDLE>(file), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring verb = argv[1];
  const int number = argc > 2 ? _wtoi(argv[2]) : 0;  // the seconds or the command
  if (verb == L"wait") return waitFor(true, number) ? 0 : 1;
  if (verb == L"gone") return waitFor(false, number) ? 0 : 1;
  if (verb == L"windows" && argc > 2) {
    // Into a file: a program started in wine's desktop has no standard
    // output of its caller's.
    const HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool listed = EnumWindows(listWindow, reinterpret_cast<LPARAM>(file));
    CloseHandle(file);
    return listed ? 0 : 1;
  }
  const HWND window = trayWindow();
  if (!window) return 1;
  if (verb == L"command") return PostMessageW(window, WM_COMMAND, static_cast<WPARAM>(number), 0) ? 0 : 1;
  if (verb == L"close") return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  // The icon's events as the taskbar tells them (NOTIFYICON_VERSION_4: the
  // event in the low word, the icon's id in the high word).
  if (verb == L"click") return PostMessageW(window, kIconMessage, 0, MAKELPARAM(NIN_SELECT, 1)) ? 0 : 1;
  if (verb == L"balloon-click") return PostMessageW(window, kIconMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1)) ? 0 : 1;
  return 2;
}
