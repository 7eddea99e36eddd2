#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace wickerlane {

// Standard base64 (RFC 4648 section 4): "+" and "/", "=" padding required.
// Carriage returns and line feeds are skipped wherever they stand; any other
// byte outside the alphabet, missing padding, or anything but line breaks
// after the padding fails.
//
// On failure `out` holds the bytes of the complete four-character groups
// decoded ahead of the fault (possibly none); on success, all of them.
[[nodiscard]] Result<void> decodeBase64(std::string_view text, Bytes& out);

// Decodes `text` in its own memory and returns the decoded bytes, which lie at
// its start; on failure `text` holds nothing that may be used.
[[nodiscard]] Result<std::span<std::uint8_t>> decodeBase64InPlace(std::string& text);

// Convenience form for callers that drop the partial result.
[[nodiscard]] Result<Bytes> decodeBase64(std::string_view text);

// Standard base64 with padding, no line breaks.
std::string encodeBase64(std::span<const std::uint8_t> bytes);

}  // namespace wickerlane
