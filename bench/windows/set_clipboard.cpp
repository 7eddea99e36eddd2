// The reference of the Windows benchmarks: a bare program that puts its
// standard input (UTF-8) on the clipboard as text, and nothing else.
#include <windows.h>

#include <string>

int main() {
  std::string input;
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) input.append(buffer, n);
  const int size = MultiByteToWideChar(CP_UTF8, 0, input.data(), static_cast<int>(input.size()), nullptr, 0);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (static_cast<std::size_t>(size) + 1) * sizeof(wchar_t));
  auto* text = static_cast<wchar_t*>(GlobalLock(memory));
  MultiByteToWideChar(CP_UTF8, 0, input.data(), static_cast<int>(input.size()), text, size);
  text[size] = L'\0';
  GlobalUnlock(memory);
  if (!OpenClipboard(nullptr)) return 1;
  EmptyClipboard();
  const bool set = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  CloseClipboard();
  return set ? 0 : 1;
}
