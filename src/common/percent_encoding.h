#pragma once

#include <string>
#include <string_view>

namespace wickerlane {

// Writes every byte of `text` but ASCII letters, digits and the characters of
// `kept` as "%" and two upper-case hexadecimal digits.
std::string percentEncode(std::string_view text, std::string_view kept);

}  // namespace wickerlane
