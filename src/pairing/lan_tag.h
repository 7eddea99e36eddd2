#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wickerlane {

// What the desktop announces of itself on the local network (DNS-SD), so
// that its paired phone finds it and nobody else learns who it is.
inline constexpr const char* kLanServiceType = "_wickerlane._tcp";
inline constexpr const char* kLanTagVersion = "1";

// The day's tag: the first 8 bytes of HMAC-SHA256 under the pairing key over
// "wickerlane-lan-tag-v1:" and the UTC date as YYYY-MM-DD, as 16 lowercase
// hex digits. The phone, holding the key, computes today's and yesterday's;
// to anyone else it is a number that changes every day. Any task.
std::string lanTag(std::span<const std::uint8_t> pairingKey, std::chrono::sys_days day);

// The service's TXT strings: "v=1" and "tag=<the day's tag>".
std::vector<std::string> lanTxt(std::string_view tag);

// The instance name: "Wickerlane" and the tag's first four digits, so that
// two desktops on one network differ, and it says nothing of the user.
std::string lanInstanceName(std::string_view tag);

// The UTC day `now` falls in.
std::chrono::sys_days utcDay(std::chrono::system_clock::time_point now);

}  // namespace wickerlane
