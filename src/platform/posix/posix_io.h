#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace wickerlane::platform {

// What is left until `deadline`, as poll(2) takes it: whole milliseconds
// rounded up, never below zero.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

// Writes every byte of `bytes` to `fd`, resuming a write that the system cut
// short or that a signal interrupted. Without a deadline the writes block as
// the descriptor does; with one, the descriptor is made non-blocking and room
// is waited for until `deadline` (a child that does not read its pipe), after
// which the failure is of kind timedOut. A write's failure is the system's
// (EPIPE: the reader went away). Any task; `fd` stays the caller's.
Result<void> writeAll(int fd, std::string_view bytes,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace wickerlane::platform
