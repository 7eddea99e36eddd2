#pragma once

#include <string>
#include <string_view>

namespace wickerlane::test {

// A plain base64 decoder under the program's rules, one group at a time:
// the oracle for the fast decoder. On failure `out` holds the bytes of the
// complete groups ahead of the fault.
inline bool referenceDecodeBase64(std::string_view text, std::string& out) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  out.clear();
  bool ok = clean.size() % 4 == 0;
  const std::size_t groups = clean.size() / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    unsigned v = 0;
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[g * 4 + static_cast<std::size_t>(k)];
      if (c == '=') {
        if (k < 2) return false;
        ++pads;
        v <<= 6;
        continue;
      }
      const auto pos = alphabet.find(c);
      if (pos == std::string_view::npos || pads > 0) return false;
      v = (v << 6) | static_cast<unsigned>(pos);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<char>(v >> 8));
    if (pads < 1) out.push_back(static_cast<char>(v));
    if (pads > 0 && g + 1 != groups) return false;  // only line breaks may follow padding
  }
  return ok;
}

}  // namespace wickerlane::test
