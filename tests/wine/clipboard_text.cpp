// Prints the text on the Windows clipboard as UTF-8, for the tests under
// wine; exits 1 when the clipboard holds no text. With --dib it prints the
// width and height of its CF_DIB picture ("40x30"), and " png" when a "PNG"
// format is there too. With --formats it prints the names of the registered
// formats on the clipboard, one a line. With --hold SECONDS it holds the
// clipboard open (for a window of its own, as a program does) that long,
// saying "held" once it has it.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void print(const std::string& out) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

int printPicture() {
  HANDLE data = GetClipboardData(CF_DIB);
  if (!data) {
    CloseClipboard();
    return 1;
  }
  BITMAPINFOHEADER header{};
  std::memcpy(&header, GlobalLock(data), sizeof header);
  GlobalUnlock(data);
  const bool png = IsClipboardFormatAvailable(RegisterClipboardFormatW(L"PNG"));
  CloseClipboard();
  print(std::to_string(header.biWidth) + "x" + std::to_string(header.biHeight < 0 ? -header.biHeight : header.biHeight) +
        (png ? " png" : ""));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--hold") {
    const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!OpenClipboard(window)) return 2;
    print("held\n");
    Sleep(static_cast<DWORD>(std::atoi(argv[2])) * 1000);
    CloseClipboard();
    return 0;
  }
  if (!OpenClipboard(nullptr)) return 2;
  if (argc > 1 && std::string(argv[1]) == "--dib") return printPicture();
  if (argc > 1 && std::string(argv[1]) == "--formats") {
    std::string names;
    for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
      wchar_t name[256];
      const int length = GetClipboardFormatNameW(format, name, 256);
      if (length <= 0) continue;  // a standard format
      std::string utf8(static_cast<std::size_t>(length), '\0');
      for (int i = 0; i < length; ++i) utf8[static_cast<std::size_t>(i)] = static_cast<char>(name[i]);
      names += utf8 + "\n";
    }
    CloseClipboard();
    print(names);
    return 0;
  }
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
  print(out);
  return 0;
}
