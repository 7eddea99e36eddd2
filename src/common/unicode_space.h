#pragma once

#include <string_view>

namespace wickerlane {

// ASCII white space: space, tab, LF, VT, FF, CR.
constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The Unicode characters of the White_Space property beyond ASCII: NEL,
// no-break space, the Ogham space mark, the en quad to the hair space, the
// line and paragraph separators and the narrow, mathematical and
// ideographic spaces.
bool isUnicodeSpace(char32_t c);

// `text` without its leading and trailing white space, ASCII and Unicode
// (bytes that are not UTF-8 are not space). A view into `text`.
std::string_view trimSpace(std::string_view text);

}  // namespace wickerlane
