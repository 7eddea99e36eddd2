// Stands in for Windows PowerShell in the tests under wine (whose own
// powershell.exe does nothing). Records, in the folder named by
// WICKERLANE_STUB_RECORD, its arguments as parsed by Windows (each followed
// by NUL, in "<n>.args"), its standard input byte for byte ("<n>.stdin") and
// the folder it was found in ("<n>.self"), n counting the calls; a
// Set-Clipboard call then puts its input on the Windows clipboard as text.
// An input that begins with "fail:" leaves the clipboard alone and exits
// with status 1, as PowerShell does when its command throws.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

void writeFile(const std::wstring& path, const std::string& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(f);
}

}  // namespace

int wmain() {
  wchar_t record[32768];
  if (!GetEnvironmentVariableW(L"WICKERLANE_STUB_RECORD", record, 32768)) return 2;
  const std::wstring folder = record;

  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string args;
  bool setClipboard = false;
  for (int i = 1; i < count; ++i) {
    args += narrow(argv[i]);
    args.push_back('\0');
    if (std::wstring(argv[i]).starts_with(L"Set-Clipboard")) setClipboard = true;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);

  std::string input;
  char buffer[65536];
  DWORD n = 0;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) input.append(buffer, n);

  const bool failing = input.starts_with("fail:");
  if (setClipboard && !failing && OpenClipboard(nullptr)) {
    EmptyClipboard();
    const std::wstring text = widen(input);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    auto* p = static_cast<wchar_t*>(GlobalLock(memory));
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = L'\0';
    GlobalUnlock(memory);
    SetClipboardData(CF_UNICODETEXT, memory);
    CloseClipboard();
  }

  // The call's number: one more than the calls recorded so far.
  int call = 1;
  while (GetFileAttributesW((folder + L"\\" + std::to_wstring(call) + L".args").c_str()) != INVALID_FILE_ATTRIBUTES) ++call;
  const std::wstring base = folder + L"\\" + std::to_wstring(call);
  writeFile(base + L".stdin", input);
  writeFile(base + L".self", narrow(self));
  writeFile(base + L".args", args);  // last: its presence means the call is recorded
  return failing ? 1 : 0;
}
