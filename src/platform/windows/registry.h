/*
 * Inline helpers read, write and delete string values under HKEY_CURRENT_USER. Both readers call
 * RegGetValueW twice: once for the size in bytes, then into a buffer of that size. Either call
 * failing, such as for a missing value or another type, gives nullopt.
 */
#pragma once

#include <windows.h>

#include <optional>
#include <string>

// The user's own registry values (HKEY_CURRENT_USER): the Run value that
// starts the program at login.
namespace wickerlane::platform::registry {

inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValue = L"Wickerlane";

inline std::optional<std::wstring> readString(const wchar_t* key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size is in bytes and includes the terminating null: 12 bytes make 6 wchar_t.
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // This cuts the string at its first null. For example, 6 wchar_t holding "abcde" and a null
  // become "abcde".
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

// A REG_SZ or REG_EXPAND_SZ value as it is stored, %variables% unexpanded.
inline std::optional<std::wstring> readUnexpanded(const wchar_t* key, const wchar_t* name) {
  DWORD bytes = 0;
  constexpr DWORD kTypes = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, kTypes, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
  std::wstring raw(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, kTypes, nullptr, raw.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  raw.resize(wcsnlen(raw.c_str(), raw.size()));
  return raw;
}

// The byte count includes the terminating null, so "ab" writes 6 bytes.
inline bool writeString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  return RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

inline bool remove(const wchar_t* key, const wchar_t* name) {
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
  // A value that is already absent counts as removed, so removing twice still returns true.
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

}  // namespace wickerlane::platform::registry
