// The name of a running program, for people: what Windows says of a
// process. Only the Windows bodies include this header.
#pragma once

#include <windows.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "platform/files.h"

namespace wickerlane::platform {

// "KeePass.exe": the file name of the process's image; empty when the
// process cannot be asked (gone, or another account's that this one may not
// query).
inline std::string programNameOf(DWORD pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t path[MAX_PATH * 4];
  DWORD size = static_cast<DWORD>(std::size(path));
  const bool named = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  if (!named) return {};
  return utf8FromPath(std::filesystem::path(std::wstring(path, size)).filename());
}

}  // namespace wickerlane::platform
