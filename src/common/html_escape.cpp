/*
 * Replaces the five HTML-significant characters with entities and copies every other byte
 * unchanged, so multi-byte UTF-8 passes through intact.
 */
#include "common/html_escape.h"

namespace wickerlane {

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace wickerlane
