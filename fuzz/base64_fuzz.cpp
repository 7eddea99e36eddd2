// The base64 decoder against a plain reference decoder under the same rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"

namespace {

bool referenceDecode(std::string_view text, std::string& out) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string expected;
  const bool ok = referenceDecode(text, expected);
  wickerlane::Bytes out;
  const bool got = wickerlane::decodeBase64(text, out).has_value();
  if (got != ok) std::abort();
  if (ok && std::string(out.begin(), out.end()) != expected) std::abort();
  // On failure the prefix is what complete groups ahead of the fault gave,
  // which the reference's partial output starts with.
  if (!ok && !std::string_view(expected).starts_with(std::string(out.begin(), out.end()))) std::abort();
  return 0;
}
