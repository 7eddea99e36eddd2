/*
 * Rewrites a console line so that characters able to move the cursor or reorder text become
 * visible escapes. It decodes UTF-8 one character at a time, escapes hidden code points and
 * malformed bytes, and copies everything else byte for byte.
 */
#include "common/terminal_text.h"

#include <cstdio>

#include "common/utf8.h"

namespace wickerlane {
namespace {

// Line feed and tab stay because lines must still break and indent; the other ranges are C0, DEL,
// C1 and the bidirectional controls.
bool isHidden(char32_t c) {
  if (c == '\n' || c == '\t') return false;
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void appendEscape(std::string& out, char32_t c) {
  char text[12];
  if (c == '\r') {
    out += "\\r";
  } else if (c < 0x80) {
    std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(c));
    out += text;
  } else {
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(c));
    out += text;
  }
}

}  // namespace

std::string visibleControls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    const utf8::Decoded d = utf8::decodeOne(line);
    if (!d.valid) {
      char text[12];
      // The byte at the front of a malformed sequence is shown by value, never passed through to
      // the terminal.
      std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(line[0])));
      out += text;
    } else if (isHidden(d.value)) {
      appendEscape(out, d.value);
    } else {
      // The original bytes are copied, not re-encoded from the decoded value.
      out.append(line.substr(0, d.length));
    }
    line.remove_prefix(d.length);
  }
  return out;
}

}  // namespace wickerlane
