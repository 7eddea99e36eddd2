/*
 * Converts text to and from percent escapes. Encoding keeps ASCII letters, digits and a
 * caller-chosen set. Decoding turns each "%" and two hex digits back into one byte.
 */
#include "common/percent_encoding.h"

#include "common/ascii.h"

namespace wickerlane {

std::string percentEncode(std::string_view text, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (u != 0 && kept.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Fewer than two characters after "%": for "a%4", i is 1 and 1 + 2 reaches the size 3, so it
    // fails.
    if (i + 2 >= text.size()) return fail(ErrorKind::invalid, "invalid URL escape");
    const int hi = ascii::hexValue(text[i + 1]), lo = ascii::hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return fail(ErrorKind::invalid, "invalid URL escape");
    // Any byte, NUL included, may result; "+" is not turned into a blank.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace wickerlane
