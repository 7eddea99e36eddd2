/*
 * Writes JSON text: appendString quotes and escapes one string, and writeObject builds a flat
 * object from members whose values are text or integers, either compact or with two-space
 * indentation.
 */
#include "json/json_writer.h"

#include "common/utf8.h"

namespace wickerlane::json {

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decodeOne(s.substr(i));
      if (!d.valid) {
        out.append("\\ufffd");
      } else if (d.value == 0x2028 || d.value == 0x2029) {
        out.append(d.value == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, d.length));
      }
      i += d.length;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '<':
      case '>':
      case '&':
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string writeObject(const std::vector<Member>& members, Layout layout) {
  const bool indented = layout == Layout::Indented;
  std::string out = indented ? "{\n" : "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (indented) out.append("  ");
    appendString(out, members[i].first);
    out.append(indented ? ": " : ":");
    if (const auto* text = std::get_if<std::string_view>(&members[i].second)) {
      appendString(out, *text);
    } else {
      out.append(std::to_string(std::get<std::int64_t>(members[i].second)));
    }
    // The comma goes only between members. With no members the output is "{}", or "{\n}" when
    // indented.
    if (i + 1 < members.size()) out.push_back(',');
    if (indented) out.push_back('\n');
  }
  out.push_back('}');
  return out;
}

}  // namespace wickerlane::json
