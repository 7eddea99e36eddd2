/*
 * Loops WriteFile over the bytes in pieces of at most 1 MiB, dropping what each call took, until
 * nothing is left or a call fails or takes nothing.
 */
#include "platform/windows/write_all.h"

#include <algorithm>

#include "platform/windows/windows_error.h"

namespace wickerlane::platform {

Result<void> writeAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), piece, &written, nullptr)) return windowsError("write", GetLastError());
    if (written == 0) return fail(ErrorKind::io, "write: no byte was taken");
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace wickerlane::platform
