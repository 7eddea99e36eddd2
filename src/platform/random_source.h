#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace wickerlane::platform {

// Fills the whole span with cryptographically random bytes, or does not
// return: a source that fails ends the program, so that no id or key is ever
// made from bytes it did not fill.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

RandomSource systemRandomSource();

}  // namespace wickerlane::platform
