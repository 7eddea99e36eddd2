// Prints the text on the Windows clipboard as UTF-8, for the tests under
// wine; exits 1 when the clipboard holds no text.
#include <windows.h>

#include <string>

int main() {
  if (!OpenClipboard(nullptr)) return 2;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (!data) {
    CloseClipboard();
    return 1;
  }
  const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
  const int length = static_cast<int>(wcslen(text));
  std::string out(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  GlobalUnlock(data);
  CloseClipboard();
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  return 0;
}
