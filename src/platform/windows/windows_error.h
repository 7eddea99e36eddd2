/*
 * Turns a Windows error code into a Failure. windowsErrorKind sorts the code into an ErrorKind,
 * and windowsError asks the system for the code's message, trims the trailing line break and
 * spaces, and puts what was being done before it, as in "write: " followed by the system's text.
 */
#pragma once

#include <windows.h>

#include <string>

#include "common/error.h"
#include "platform/windows/wide.h"

// The one translation of a Windows error code into an Error: its kind, and
// the system's own words for it after what was being done.
namespace wickerlane::platform {

// Only the codes listed here get a kind of their own; every other code is other.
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
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When the system has no text for the code, n is 0 and the message becomes "error " followed by
  // the decimal code.
  std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return fail(windowsErrorKind(code), context + ": " + message);
}

}  // namespace wickerlane::platform
