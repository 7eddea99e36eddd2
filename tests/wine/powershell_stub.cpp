// Stands in for Windows PowerShell in the tests under wine (whose own
// powershell.exe does nothing). Records, in the folder named by
// WICKERLANE_STUB_RECORD, its arguments as parsed by Windows (each followed
// by NUL, in "<n>.args"), its standard input byte for byte ("<n>.stdin") and
// the folder it was found in ("<n>.self"), n counting the calls; a
// Set-Clipboard call then puts its input on the Windows clipboard as text.
// An input that begins with "fail:" leaves the clipboard alone and exits
// with status 1, as PowerShell does when its command throws. With
// WICKERLANE_STUB_HANG set it never ends and reads nothing, as a PowerShell
// that hangs.
//
// It reads its input as Windows PowerShell's [Console]::In does: decoded in
// the console's input code page (GetConsoleCP), or the ANSI code page when
// it has no console, unless the script first sets [Console]::InputEncoding
// to UTF-8 (which, as in PowerShell, fails without a console). So a program
// that hands it UTF-8 in another code page sees its text garbled. What it
// found is recorded too: "<n>.console" holds the input code page and
// whether its console has a window ("65001 window", "437 none", "0 none").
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

std::wstring decode(const std::string& s, UINT codePage) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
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
  if (GetEnvironmentVariableW(L"WICKERLANE_STUB_HANG", record, 32768)) Sleep(INFINITE);
  if (!GetEnvironmentVariableW(L"WICKERLANE_STUB_RECORD", record, 32768)) return 2;
  const std::wstring folder = record;

  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string args;
  bool setClipboard = false, utf8Input = false;
  constexpr std::wstring_view kUtf8Statement = L"[Console]::InputEncoding = [System.Text.Encoding]::UTF8; ";
  for (int i = 1; i < count; ++i) {
    std::wstring_view arg = argv[i];
    args += narrow(argv[i]);
    args.push_back('\0');
    if (arg.starts_with(kUtf8Statement)) {
      utf8Input = true;
      arg.remove_prefix(kUtf8Statement.size());
    }
    if (arg.starts_with(L"Set-Clipboard")) setClipboard = true;
  }
  const UINT consoleCodePage = GetConsoleCP();
  const std::string console =
      std::to_string(consoleCodePage) + (GetConsoleWindow() != nullptr ? " window" : " none");
  UINT inputCodePage = consoleCodePage != 0 ? consoleCodePage : GetACP();
  bool throws = false;
  if (utf8Input) {
    inputCodePage = CP_UTF8;
    throws = consoleCodePage == 0;  // SetConsoleCP fails without a console
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);

  std::string input;
  char buffer[65536];
  DWORD n = 0;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) input.append(buffer, n);

  const bool failing = input.starts_with("fail:") || throws;
  if (setClipboard && !failing && OpenClipboard(nullptr)) {
    EmptyClipboard();
    const std::wstring text = decode(input, inputCodePage);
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
  writeFile(base + L".console", console);
  writeFile(base + L".args", args);  // last: its presence means the call is recorded
  return failing ? 1 : 0;
}
