/*
 * Decodes, checks, encodes and repairs UTF-8. decodeOne reads one scalar value and rejects every
 * bad form. isValid walks a text with decodeOne after skipping ASCII eight bytes at a time.
 * appendSanitized copies a valid text whole; otherwise it decodes the text again and turns each
 * rejected byte into the three bytes of U+FFFD that appendCodePoint writes.
 */
#include "common/utf8.h"

namespace wickerlane::utf8 {

Decoded decodeOne(std::string_view s) {
  constexpr Decoded kInvalid{kReplacementChar, 1, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};

  // The lead byte's payload bits, and the least value of its length (lower
  // ones are overlong).
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  const std::size_t length = sequenceLength(s[0]);
  // A length of 1 here means a byte of 0x80 or more that begins no sequence. A lead whose sequence
  // runs past the end is rejected too, so a trailing E2 80 gives two replacements, one per byte.
  if (length == 1 || s.size() < length) return kInvalid;
  char32_t cp = b0 & kLeadMask[length];
  const char32_t min = kLeast[length];
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(s[i])) return kInvalid;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  // For example, E0 80 80 decodes to 0, below 0x800, so it is overlong. ED A0 80 gives 0xD800, a
  // surrogate. F4 90 80 80 gives 0x110000, past the last scalar value.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, length, true};
}

bool isValid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs dominate every text this program reads (base64 above all).
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      __builtin_memcpy(&word, s.data() + i, 8);
      // The high bit of any of the eight bytes ends the word loop. That byte, and any ASCII before
      // it in the word, are then taken one at a time.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decodeOne(s.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, U+00E9: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendSanitized(std::string& out, std::string_view s) {
  if (isValid(s)) {
    out.append(s);
    return;
  }
  out.reserve(out.size() + s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decodeOne(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      // Each rejected byte grows to EF BF BD, three bytes, so the reserve above is only a hint
      // that the output can outgrow.
      appendCodePoint(out, kReplacementChar);
    }
    i += d.length;
  }
}

}  // namespace wickerlane::utf8
