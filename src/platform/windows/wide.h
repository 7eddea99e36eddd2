/*
 * Converts text between UTF-8 and UTF-16 for Windows calls, sorts a Windows error code into an
 * ErrorKind with the system's message, tells whether the process has a console, and owns handles.
 * widen and narrow each call the converter twice: first with no buffer to learn the length, then
 * to fill a string of exactly that length. windowsError puts the caller's context before the
 * system's trimmed text.
 */
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

// UTF-16 at the Windows API, UTF-8 everywhere else, and the one translation
// of a Windows error code into an Error.
namespace wickerlane::platform {

// Empty input returns at once, since the converter fails when it is given a length of zero.
inline std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The input length is passed explicitly, so n counts UTF-16 units with no terminating null, and
  // the string below is sized to exactly that.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Sorts the codes that callers tell apart; any other code is other. WAIT_TIMEOUT sits beside
// ERROR_TIMEOUT, so a wait's result can be passed straight in.
inline ErrorKind windowsErrorKind(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE: return ErrorKind::notFound;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return ErrorKind::exists;
    case ERROR_ACCESS_DENIED: case ERROR_WRITE_PROTECT: case ERROR_SHARING_VIOLATION: return ErrorKind::refused;
    case ERROR_TIMEOUT: case WAIT_TIMEOUT: return ErrorKind::timedOut;
    case ERROR_INVALID_NAME: case ERROR_INVALID_PARAMETER: case ERROR_FILENAME_EXCED_RANGE: return ErrorKind::invalid;
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: return ErrorKind::noSpace;
    default: return ErrorKind::other;
  }
}

inline Failure windowsError(const std::string& context, DWORD code) {
  wchar_t* text = nullptr;
  // The system allocates the text, which is freed with LocalFree below. n is its length in UTF-16
  // units, or 0 when the system has no text for the code.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  // System messages end with a line break, so "Access is denied." plus CR LF under the context
  // "write" becomes "write: Access is denied.".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return fail(windowsErrorKind(code), context + ": " + message);
}

// True when the process has a console, which its console children share
// (a process without one has input code page 0).
inline bool processHasConsole() { return GetConsoleCP() != 0; }

// A handle closed when this goes away.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  // INVALID_HANDLE_VALUE, which some creating calls return on failure, becomes null, so operator
  // bool and reset treat both failure values alike.
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  // Closes the current handle before taking h; called with no argument, it only closes.
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace wickerlane::platform
