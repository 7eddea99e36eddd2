#pragma once

#include <cstdint>

namespace wickerlane {

// How old an envelope of the inbox may be and still be delivered.
inline constexpr std::int64_t kFreshnessWindowMs = 600'000;  // bound included

// `createdAtMs` at most kFreshnessWindowMs before `nowMs` (any time after it
// included); the difference saturates instead of overflowing.
bool isFresh(std::int64_t nowMs, std::int64_t createdAtMs);

}  // namespace wickerlane
