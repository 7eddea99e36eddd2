/*
 * Derives the day's LAN discovery tag: an HMAC under the pairing key over a versioned label plus
 * the UTC date. It also builds the DNS-SD TXT strings and the instance name from that tag, and
 * maps a time point to its UTC day.
 */
#include "pairing/lan_tag.h"

#include <cstdio>
#include <vector>

#include "common/hex.h"
#include "platform/crypto.h"

namespace wickerlane {

std::string lanTag(std::span<const std::uint8_t> pairingKey, std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  // The label is 22 characters and the date 10, so 32 bytes plus the terminator fit in 48.
  char text[48];
  std::snprintf(text, sizeof text, "wickerlane-lan-tag-v1:%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  const auto mac = platform::hmacSha256(pairingKey, text);
  // Only the first 8 of the 32 MAC bytes are kept, giving 16 hex digits.
  return toHex(std::span(mac).first(8));
}

std::vector<std::string> lanTxt(std::string_view tag) {
  return {std::string("v=") + kLanTagVersion, "tag=" + std::string(tag)};
}

// Uses the first four tag digits; a shorter tag yields as many digits as it has.
std::string lanInstanceName(std::string_view tag) { return "Wickerlane " + std::string(tag.substr(0, 4)); }

std::chrono::sys_days utcDay(std::chrono::system_clock::time_point now) {
  // Flooring, not truncation, so 23:59 on a day stays that day, and a time before the epoch falls
  // to the earlier day.
  return std::chrono::floor<std::chrono::days>(now);
}

}  // namespace wickerlane
