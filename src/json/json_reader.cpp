#include "json/json_reader.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include <optional>

#include "common/ascii.h"
#include "common/utf8.h"

namespace wickerlane::json {
namespace {

namespace bj = boost::json;

bj::parse_options parseOptions() {
  bj::parse_options options;
  options.max_depth = kMaxNestingDepth;
  // Invalid bytes pass the parser and are replaced when a field reads them.
  options.allow_invalid_utf8 = true;
  return options;
}

Result<bj::value> parseWithBoost(std::string_view text, Extent extent, boost::system::error_code& ec) {
  bj::parser parser(bj::make_shared_resource<bj::monotonic_resource>(), parseOptions());
  if (extent == Extent::WholeText) {
    parser.write(text.data(), text.size(), ec);
  } else {
    parser.write_some(text.data(), text.size(), ec);
  }
  if (ec) return fail("json: " + ec.message());
  return parser.release();
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    if (!isHex(c)) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Boost.JSON 1.81 refuses two things that these rules accept: lone surrogate
// escapes, and exponents past what its number parser counts. Both are rare,
// so the text is parsed as it is first, and only when that fails rewritten
// here and parsed again: each lone surrogate escape becomes \ufffd (what it
// decodes to under these rules), and an exponent with more than
// kMaxExponentDigits significant digits becomes one of that many nines
// (the value is infinite or zero either way, and no field reads a number
// with an exponent). The rewrite keeps the text's syntax as it was.
constexpr std::size_t kMaxExponentDigits = 6;

std::optional<std::string> rewriteForBoost(std::string_view text) {
  bool changed = false;
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  bool inString = false;
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        out.push_back(c);
        ++i;
      } else if (c == '\\' && i + 1 < n && text[i + 1] == 'u') {
        const auto cp = hex4(text, i + 2);
        if (!cp) {
          out.append(text.substr(i, 2));
          i += 2;
          continue;
        }
        const bool high = *cp >= 0xD800 && *cp <= 0xDBFF;
        const bool low = *cp >= 0xDC00 && *cp <= 0xDFFF;
        if (high && i + 12 <= n && text[i + 6] == '\\' && text[i + 7] == 'u') {
          const auto next = hex4(text, i + 8);
          if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
            out.append(text.substr(i, 12));
            i += 12;
            continue;
          }
        }
        if (high || low) {
          out.append("\\ufffd");
          changed = true;
        } else {
          out.append(text.substr(i, 6));
        }
        i += 6;
      } else if (c == '\\' && i + 1 < n) {
        out.append(text.substr(i, 2));
        i += 2;
      } else {
        out.push_back(c);
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if ((c == 'e' || c == 'E') && i > 0 && isDigit(text[i - 1])) {
      out.push_back(c);
      ++i;
      if (i < n && (text[i] == '+' || text[i] == '-')) out.push_back(text[i++]);
      std::size_t start = i;
      while (i < n && isDigit(text[i])) ++i;
      std::size_t significant = start;
      while (significant < i && text[significant] == '0') ++significant;
      if (i - significant > kMaxExponentDigits) {
        out.append(kMaxExponentDigits, '9');
        changed = true;
      } else {
        out.append(text.substr(start, i - start));
      }
      continue;
    }
    out.push_back(c);
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

Result<bj::value> parseValue(std::string_view text, Extent extent) {
  boost::system::error_code ec;
  auto value = parseWithBoost(text, extent, ec);
  if (value) return value;
  // Boost reports a lone surrogate as a syntax error at times, so any
  // failure is tried once more if the rewrite finds something to change.
  const auto rewritten = rewriteForBoost(text);
  if (!rewritten) return value;
  ec.clear();
  return parseWithBoost(*rewritten, extent, ec);
}

bool keyFoldEquals(std::string_view key, std::string_view fieldKey) {
  // Under simple case folding the only non-ASCII characters that fold to an
  // ASCII letter are the Kelvin sign (to "k") and the long s (to "s").
  std::size_t i = 0;
  for (const char expected : fieldKey) {
    if (i >= key.size()) return false;
    const char want = ascii::toLower(expected);
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x80) {
      if (ascii::toLower(key[i]) != want) return false;
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decodeOne(key.substr(i));
    const bool folds = d.valid && ((d.value == 0x212A && want == 'k') || (d.value == 0x17F && want == 's'));
    if (!folds) return false;
    i += d.length;
  }
  return i == key.size();
}

Result<void> readText(const bj::value& v, std::string& out) {
  if (v.is_null()) return {};
  const auto* s = v.if_string();
  if (!s) return fail("json: value of the wrong kind for a text");
  out.clear();
  utf8::appendSanitized(out, std::string_view(s->data(), s->size()));
  return {};
}

Result<void> readInt64(const bj::value& v, std::int64_t& out) {
  if (v.is_null()) return {};
  const auto* i = v.if_int64();
  if (!i) return fail("json: value of the wrong kind for an integer");
  out = *i;
  return {};
}

}  // namespace wickerlane::json
