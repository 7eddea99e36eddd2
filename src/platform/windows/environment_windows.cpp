/*
 * Reads process environment variables through the wide API, converting names and values between
 * UTF-8 and UTF-16.
 */
#include "platform/environment.h"
#include "platform/windows/wide.h"

namespace wickerlane::platform {

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const std::wstring wideName = widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
      SetLastError(ERROR_SUCCESS);
      const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        // A zero return means missing only with this error; otherwise the variable exists and is
        // empty.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        return narrow(value);
      }
      // For example, a 300-character value returns 301 from the 256-slot buffer, and the retry
      // with 301 slots gets 300.
      value.resize(n);  // n is the size needed, with the terminator
    }
  };
}

}  // namespace wickerlane::platform
