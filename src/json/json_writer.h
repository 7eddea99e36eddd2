#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The one JSON writer: the pairing record file and the QR payload.
namespace wickerlane::json {

// Appends `s` as a JSON string. Escapes the quote and backslash; \b \f \n \r
// \t; other controls as \u00xx (lower-case hex); <, > and & as \u003c, \u003e
// and \u0026 so that the text is safe inside HTML; U+2028 and U+2029; each
// byte that does not begin a valid UTF-8 sequence as \ufffd. Everything else,
// the slash included, is written unchanged.
void appendString(std::string& out, std::string_view s);

// An object member whose value is a text or an integer.
using MemberValue = std::variant<std::string_view, std::int64_t>;
using Member = std::pair<std::string_view, MemberValue>;

enum class Layout {
  // "{", one member per line indented by two spaces, "}", LF line ends,
  // no line feed after the closing brace.
  Indented,
  // No white space anywhere.
  Compact,
};

// Writes the members, in the order given, as one flat object.
std::string writeObject(const std::vector<Member>& members, Layout layout);

}  // namespace wickerlane::json
