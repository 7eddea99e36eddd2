#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace wickerlane {

// Writes every byte of `text` but ASCII letters, digits and the characters of
// `kept` as "%" and two upper-case hexadecimal digits.
std::string percentEncode(std::string_view text, std::string_view kept);

// Each "%" and two hexadecimal digits of `text` as the byte they name; the
// other bytes as they are. Fails ("invalid URL escape") on a "%" without two
// digits after it.
Result<std::string> percentDecode(std::string_view text);

}  // namespace wickerlane
