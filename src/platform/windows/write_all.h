#pragma once

#include <windows.h>

#include <string_view>

#include "common/error.h"

namespace wickerlane::platform {

// Writes every byte of `bytes` to `handle` (a file, a pipe, a console), in
// pieces that WriteFile takes whole, resuming where it took only part.
// Fails with the system's error, or when a write takes nothing (a pipe's
// reader gone). Any task; the handle stays the caller's.
Result<void> writeAll(HANDLE handle, std::string_view bytes);

}  // namespace wickerlane::platform
