#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace wickerlane {

// The bytes as lowercase hexadecimal, two digits a byte.
inline std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace wickerlane
