#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace wickerlane::platform {

inline constexpr std::size_t kAes256KeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Opens AES-256-GCM (no additional data) in place: `data` holds the
// encrypted bytes and, on success, the plaintext. The sizes of key, nonce and
// tag are checked by the caller. False when the tag does not verify or the
// provider fails; `data` then holds nothing that may be used. Any task.
[[nodiscard]] bool openAes256GcmInPlace(std::span<const std::uint8_t, kAes256KeyBytes> key,
                                        std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                        std::span<std::uint8_t> data,
                                        std::span<const std::uint8_t, kGcmTagBytes> tag);

// The SHA-256 digest of `bytes`. Any task.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// HMAC-SHA256 of `bytes` under `key`. Any task.
std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::string_view bytes);

// Overwrites `bytes` so that the compiler cannot drop the writes.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace wickerlane::platform
