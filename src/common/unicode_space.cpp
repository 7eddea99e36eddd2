/*
 * Recognises Unicode whitespace and trims it, ASCII or not, from both ends of a UTF-8 view without
 * copying.
 */
#include "common/unicode_space.h"

#include "common/utf8.h"

namespace wickerlane {

bool isUnicodeSpace(char32_t v) {
  return v == 0x85 || v == 0xA0 || v == 0x1680 || (v >= 0x2000 && v <= 0x200A) || v == 0x2028 || v == 0x2029 ||
         v == 0x202F || v == 0x205F || v == 0x3000;
}

std::string_view trimSpace(std::string_view text) {
  // `length` reports how many bytes the space found at `i` takes, so the caller removes whole
  // characters.
  auto isSpaceAt = [&](std::size_t i, bool fromEnd, std::size_t& length) {
    if (isAsciiSpace(text[i])) {
      length = 1;
      return true;
    }
    // From the front, any ASCII byte that is not a blank ends the trimming at once.
    if (static_cast<unsigned char>(text[i]) < 0x80 && !fromEnd) return false;
    // Find the start of the character that ends at i when trimming from the end.
    std::size_t start = i;
    if (fromEnd) {
      while (start > 0 && utf8::isContinuation(text[start]) && i - start < 3) --start;
    }
    const utf8::Decoded d = utf8::decodeOne(text.substr(start));
    // The character must end exactly at `i`. Example: a text ending "\xe3\x80\x80" (U+3000) steps
    // back to 0xE3, decodes three bytes, and start + 3 equals i + 1, so it is trimmed.
    if (!d.valid || (fromEnd && start + d.length != i + 1)) return false;
    length = d.length;
    return isUnicodeSpace(d.value);
  };
  std::size_t length = 0;
  while (!text.empty() && isSpaceAt(0, false, length)) text.remove_prefix(length);
  while (!text.empty() && isSpaceAt(text.size() - 1, true, length)) text.remove_suffix(length);
  return text;
}

}  // namespace wickerlane
