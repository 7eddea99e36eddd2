// Windows desktop actions: Windows PowerShell for the clipboard, rundll32's
// URL handler for the browser. Built on Windows only.
#include "platform/desktop.h"

#include <windows.h>

#include "delivery/desktop_commands.h"

namespace wickerlane::platform {
namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// Runs the command with standard output and error on NUL and, when `input`
// is given, the bytes on standard input through a pipe closed after the last
// byte. Only the three standard handles are inherited.
void launch(const windows_commands::Command& command, const std::string_view* input, bool wait) {
  // SearchPathW looks in the application's folder and the current folder
  // first; the system folders hold both programs, so look there and on PATH
  // only, never in the working folder.
  wchar_t program[MAX_PATH];
  const std::wstring name = widen(command.program) + L".exe";
  if (SearchPathW(nullptr, name.c_str(), nullptr, MAX_PATH, program, nullptr) == 0) return;

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  HANDLE stdinHandle;
  if (input) {
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    stdinHandle = readEnd;
  } else {
    stdinHandle = openNul(GENERIC_READ);
  }
  HANDLE nul = openNul(GENERIC_WRITE);

  HANDLE handles[] = {stdinHandle, nul};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributeStore(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
  InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdinHandle;
  startup.StartupInfo.hStdOutput = nul;
  startup.StartupInfo.hStdError = nul;
  startup.lpAttributeList = attributes;

  std::wstring commandLine = widen(windows_commands::commandLine(command));
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program, commandLine.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                      &startup.StartupInfo, &process);
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(stdinHandle);
  CloseHandle(nul);
  if (input) {
    if (started) {
      std::string_view rest = *input;
      while (!rest.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
        if (!WriteFile(writeEnd, rest.data(), chunk, &written, nullptr)) break;
        rest.remove_prefix(written);
      }
    }
    CloseHandle(writeEnd);
  }
  if (!started) return;
  if (wait) WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

class WindowsDesktopActions final : public DesktopActions {
 public:
  void copyTextWindows(std::string_view text) override { launch(windows_commands::copyText(), &text, true); }
  void copyImageWindows(const std::filesystem::path& path) override {
    const auto utf8 = path.u8string();
    launch(windows_commands::copyImage(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size())),
           nullptr, true);
  }
  void openBrowser(std::string_view url) override { launch(windows_commands::openBrowser(url), nullptr, false); }
};

}  // namespace

std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup, ChildLauncher&) {
  return std::make_unique<WindowsDesktopActions>();
}

}  // namespace wickerlane::platform
