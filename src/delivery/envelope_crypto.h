#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/base64.h"
#include "common/error.h"

namespace wickerlane {

inline constexpr std::size_t kPairingKeyBytes = 32;  // AES-256 only
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Opens a payload sealed with AES-256-GCM (12-byte nonce, 16-byte tag
// appended to the ciphertext, no additional data). Returns the plaintext in
// a buffer of the caller's own, decrypted in place in the buffer that the
// ciphertext was decoded into. Fails with "invalid key length" for a key that
// is not 32 bytes (before anything is decoded), the decoder's error for bad
// base64, an error for a nonce that is not 12 bytes, and "message
// authentication failed" for a ciphertext under 16 bytes or a tag that does
// not verify; only the last is of kind `refused` (sealed under another key,
// or changed on the way). Holds no state; any number of calls may run at once.
[[nodiscard]] Result<Bytes> decryptAESGCM(std::string_view nonceB64, std::string_view ciphertextB64,
                                          std::span<const std::uint8_t> key);

// An opened item's nonce followed by its tag: what makes this sealed item
// the one it is.
using SealBytes = std::array<std::uint8_t, kNonceBytes + kTagBytes>;

// As decryptAESGCM, decoded and opened in the ciphertext's own memory: the
// plaintext lies at the start of `ciphertextB64`, which is not to be read as
// text afterwards. On failure it holds nothing that may be used. On
// success, `seal` (when given) receives the item's nonce and tag.
[[nodiscard]] Result<std::span<std::uint8_t>> openInPlace(std::string_view nonceB64, std::string& ciphertextB64,
                                                         std::span<const std::uint8_t> key,
                                                         SealBytes* seal = nullptr);

}  // namespace wickerlane
