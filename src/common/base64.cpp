#include "common/base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#define WICKERLANE_BASE64_AVX2 1
#endif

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

// Bytes the vector decoder may store past the decoded end.
constexpr std::size_t kStoreSlack = 32;

#if WICKERLANE_BASE64_AVX2
// Decodes 32 alphabet characters into 24 bytes at a time (the vectorised
// lookup of Mula and Lemire, "Faster Base64 Encoding and Decoding Using AVX2
// Instructions"). Stops at the first block holding anything but the 64
// alphabet characters, so padding, line breaks and faults are all left to
// the scalar decoder with its exact rules. Returns the characters consumed;
// `dst` receives 3/4 as many bytes (and up to 8 bytes of slack after them).
__attribute__((target("avx2"))) std::size_t decodeBlocksAvx2(const unsigned char* in, std::size_t n,
                                                             std::uint8_t* dst) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                           -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                        10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  std::size_t written = 0;
  while (i + 32 <= n) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(str, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;  // something outside the alphabet
    const __m256i eq2F = _mm256_cmpeq_epi8(str, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    str = _mm256_add_epi8(str, roll);  // now six-bit values
    const __m256i merged = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
    __m256i out = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
    out = _mm256_shuffle_epi8(out, pack);
    out = _mm256_permutevar8x32_epi32(out, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + written), out);
    written += 24;
    i += 32;
  }
  return i;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// What a decoding wrote, and whether the text was valid.
struct Decoded {
  std::size_t written;
  bool ok;
};

// Decodes `in` into `dst`, which has room for n / 4 * 3 + kStoreSlack bytes
// or is `in` itself: every byte is written behind the last one read, so a
// text can be decoded in its own memory.
Decoded decodeTo(const unsigned char* in, std::size_t n, std::uint8_t* dst) {
  std::size_t written = 0;
  std::size_t i = 0;

  while (i < n) {
#if WICKERLANE_BASE64_AVX2
    if (kHaveAvx2 && i + 32 <= n) {
      const std::size_t used = decodeBlocksAvx2(in + i, n - i, dst + written);
      i += used;
      written += used / 4 * 3;
    }
#endif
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
        return {written, have == 0};
      }
      const std::uint8_t v = kTable[in[i++]];
      if (v == kLineBreak) continue;
      if (v == kInvalid) return {written, false};
      if (v == kPad) {
        // Padding may only stand in the last two places of a group, and once
        // it has begun nothing but padding may follow in the group.
        if (have < 2) return {written, false};
        ++pads;
        group[have++] = 0;
        continue;
      }
      if (pads > 0) return {written, false};
      group[have++] = v;
    }
    const std::uint32_t v = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
    dst[written++] = static_cast<std::uint8_t>(v >> 16);
    if (pads < 2) dst[written++] = static_cast<std::uint8_t>(v >> 8);
    if (pads < 1) dst[written++] = static_cast<std::uint8_t>(v);
    if (pads > 0) {
      // After the padding only line breaks may follow.
      for (; i < n; ++i) {
        if (kTable[in[i]] != kLineBreak) return {written, false};
      }
    }
  }
  return {written, true};
}

}  // namespace

Result<void> decodeBase64(std::string_view text, Bytes& out) {
  out.resize(text.size() / 4 * 3 + kStoreSlack);
  const Decoded d = decodeTo(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  out.resize(d.written);
  if (!d.ok) return fail("illegal base64 data");
  return {};
}

Result<std::span<std::uint8_t>> decodeBase64InPlace(std::string& text) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(text.data());
  const Decoded d = decodeTo(bytes, text.size(), bytes);
  if (!d.ok) return fail("illegal base64 data");
  return std::span<std::uint8_t>(bytes, d.written);
}

Result<Bytes> decodeBase64(std::string_view text) {
  Bytes out;
  if (auto r = decodeBase64(text, out); !r) return fail(r.error());
  return out;
}

// The encoder is a few lines, and a library's would differ between the two
// platforms (OpenSSL here, CryptBinaryToString on Windows).
std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace wickerlane
