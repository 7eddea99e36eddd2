// Drives the tray of a running Wickerlane as the shell and the user would,
// for the tests under wine: finds its window and sends it what a menu
// choice, a click or taskkill sends.
// Usage: tray_command wait SECONDS | gone SECONDS | command ID | close | end-session | menu | click | balloon-click
//                     | windows FILE | balloons FILE
// Exits 0 when done (or, for wait and gone, when the window came or went in
// time), 1 otherwise.
#include <windows.h>
#include <commctrl.h>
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

// The title and text of a tooltip window of another process (the taskbar's
// balloon): its messages take pointers, so they point into memory taken in
// that process.
std::wstring balloonText(HWND tooltip) {
  DWORD pid = 0;
  GetWindowThreadProcessId(tooltip, &pid);
  const HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (!process) return {};
  constexpr SIZE_T kChars = 1024;
  auto* remote = static_cast<char*>(VirtualAllocEx(process, nullptr, 65536, MEM_COMMIT, PAGE_READWRITE));
  std::wstring out;
  if (remote) {
    char* remoteInfo = remote;
    auto* remoteText = reinterpret_cast<wchar_t*>(remote + 4096);
    char* remoteTitle = remote + 8192;
    auto* remoteTitleText = reinterpret_cast<wchar_t*>(remote + 12288);
    TTTOOLINFOW info{};
    info.cbSize = sizeof info;
    info.lpszText = remoteText;
    WriteProcessMemory(process, remoteInfo, &info, sizeof info, nullptr);
    if (SendMessageW(tooltip, TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(remoteInfo))) {
      ReadProcessMemory(process, remoteInfo, &info, sizeof info, nullptr);
      info.lpszText = remoteText;
      WriteProcessMemory(process, remoteInfo, &info, sizeof info, nullptr);
      SendMessageW(tooltip, TTM_GETTEXTW, kChars, reinterpret_cast<LPARAM>(remoteInfo));
      wchar_t text[kChars] = {};
      ReadProcessMemory(process, remoteText, text, sizeof text - sizeof(wchar_t), nullptr);
      TTGETTITLE title{};
      title.dwSize = sizeof title;
      title.cch = kChars;
      title.pszTitle = remoteTitleText;
      WriteProcessMemory(process, remoteTitle, &title, sizeof title, nullptr);
      SendMessageW(tooltip, TTM_GETTITLE, 0, reinterpret_cast<LPARAM>(remoteTitle));
      wchar_t titleText[kChars] = {};
      ReadProcessMemory(process, remoteTitleText, titleText, sizeof titleText - sizeof(wchar_t), nullptr);
      out = std::wstring(titleText) + L"\n" + text;
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  return out;
}

// Writes each balloon on show as its title, a line feed, its text and a line
// feed.
BOOL CALLBACK listBalloon(HWND window, LPARAM file) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (!IsWindowVisible(window) || std::wstring(name) != L"tooltips_class32") return TRUE;
  if (!(GetWindowLongW(window, GWL_STYLE) & TTS_BALLOON)) return TRUE;
  const std::string line = utf8(balloonText(window).c_str()) + "\n";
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
  if ((verb == L"windows" || verb == L"balloons") && argc > 2) {
    const HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool listed = EnumWindows(verb == L"windows" ? listWindow : listBalloon, reinterpret_cast<LPARAM>(file));
    CloseHandle(file);
    return listed ? 0 : 1;
  }
  const HWND window = trayWindow();
  if (!window) return 1;
  if (verb == L"command") return PostMessageW(window, WM_COMMAND, static_cast<WPARAM>(number), 0) ? 0 : 1;
  if (verb == L"close") return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  // Logging off: asked whether it may end, then told that the session ends.
  if (verb == L"end-session") {
    if (!SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF)) return 1;
    return PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF) ? 0 : 1;
  }
  // The icon's events as the taskbar tells them (NOTIFYICON_VERSION_4: the
  // event in the low word, the icon's id in the high word).
  if (verb == L"menu") return PostMessageW(window, kIconMessage, 0, MAKELPARAM(WM_CONTEXTMENU, 1)) ? 0 : 1;
  if (verb == L"click") return PostMessageW(window, kIconMessage, 0, MAKELPARAM(NIN_SELECT, 1)) ? 0 : 1;
  if (verb == L"balloon-click") return PostMessageW(window, kIconMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1)) ? 0 : 1;
  return 2;
}
