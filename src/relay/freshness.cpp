#include "relay/freshness.h"

#include <limits>

namespace wickerlane {

bool isFresh(std::int64_t nowMs, std::int64_t createdAtMs) {
  std::int64_t age;
  if (__builtin_sub_overflow(nowMs, createdAtMs, &age)) {
    // Far in the past gives a huge positive age, far in the future a huge
    // negative one.
    age = createdAtMs < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return age <= kFreshnessWindowMs;
}

}  // namespace wickerlane
