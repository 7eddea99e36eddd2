#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wickerlane::utf8 {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The length of the well-formed sequence that `lead` can begin: 1 for ASCII
// and for a byte that begins none (a continuation byte, C0, C1, F5 to FF).
constexpr std::size_t sequenceLength(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// Whether `c` continues a sequence (10xxxxxx).
constexpr bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes one scalar value at the start of `s` (which must not be empty).
// Returns the value and its length; an invalid or truncated sequence, an
// overlong form, a surrogate or a value past U+10FFFF yields
// {kReplacementChar, 1}, so invalid input is replaced byte by byte.
struct Decoded {
  char32_t value;
  std::size_t length;
  bool valid;
};
Decoded decodeOne(std::string_view s);

// True when `s` is entirely valid UTF-8.
bool isValid(std::string_view s);

// Appends `s` to `out` with every invalid byte replaced by U+FFFD.
void appendSanitized(std::string& out, std::string_view s);

void appendCodePoint(std::string& out, char32_t cp);

}  // namespace wickerlane::utf8
