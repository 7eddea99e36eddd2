#include "common/base64.h"

#include <openssl/evp.h>

#include <array>

namespace wickerlane {
namespace {

// Written by hand because no library decoder follows these rules: OpenSSL's
// EVP_DecodeBlock neither requires padding nor skips line breaks, and its
// streaming decoder accepts text after the padding.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;
constexpr std::uint8_t kLineBreak = 0xFD;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  t['='] = kPad;
  t['\r'] = kLineBreak;
  t['\n'] = kLineBreak;
  return t;
}
constexpr auto kTable = makeTable();

Result<void> corrupt(Bytes& out, std::size_t written) {
  out.resize(written);
  return fail("illegal base64 data");
}

}  // namespace

Result<void> decodeBase64(std::string_view text, Bytes& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.resize(n / 4 * 3 + 3);
  std::uint8_t* dst = out.data();
  std::size_t written = 0;
  std::size_t i = 0;

  while (i < n) {
    // Fast path: four alphabet characters in a row.
    while (i + 4 <= n) {
      const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]],
                          c = kTable[in[i + 2]], d = kTable[in[i + 3]];
      if ((a | b | c | d) & 0xC0) break;
      const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
      dst[written] = static_cast<std::uint8_t>(v >> 16);
      dst[written + 1] = static_cast<std::uint8_t>(v >> 8);
      dst[written + 2] = static_cast<std::uint8_t>(v);
      written += 3;
      i += 4;
    }
    if (i >= n) break;

    // Slow path: one group, with line breaks skipped and padding handled.
    std::uint32_t group[4];
    std::size_t have = 0;
    std::size_t pads = 0;
    while (have < 4) {
      if (i >= n) {
        // Only line breaks between the last group and the end.
        if (have == 0) {
          out.resize(written);
          return {};
        }
        return corrupt(out, written);
      }
      const std::uint8_t v = kTable[in[i++]];
      if (v == kLineBreak) continue;
      if (v == kInvalid) return corrupt(out, written);
      if (v == kPad) {
        // Padding may only stand in the last two places of a group, and once
        // it has begun nothing but padding may follow in the group.
        if (have < 2) return corrupt(out, written);
        ++pads;
        group[have++] = 0;
        continue;
      }
      if (pads > 0) return corrupt(out, written);
      group[have++] = v;
    }
    const std::uint32_t v = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
    dst[written++] = static_cast<std::uint8_t>(v >> 16);
    if (pads < 2) dst[written++] = static_cast<std::uint8_t>(v >> 8);
    if (pads < 1) dst[written++] = static_cast<std::uint8_t>(v);
    if (pads > 0) {
      // After the padding only line breaks may follow.
      for (; i < n; ++i) {
        if (kTable[in[i]] != kLineBreak) return corrupt(out, written);
      }
    }
  }
  out.resize(written);
  return {};
}

Result<Bytes> decodeBase64(std::string_view text) {
  Bytes out;
  if (auto r = decodeBase64(text, out); !r) return std::unexpected(r.error());
  return out;
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace wickerlane
