#pragma once

#include <string>
#include <vector>

#include "pairing/pairing_record.h"

namespace wickerlane {

inline constexpr std::string_view kPairingPageUrl = "http://127.0.0.1:47892";

// The five start-up banner lines, each ending in a line feed; the second
// names where it runs ("Wickerlane for Windows (<name>)").
// `pageUrl`: where the page is served now.
std::vector<std::string> bannerLines(const PairingConfig& config, std::string_view platformName = "Windows",
                                     std::string_view pageUrl = kPairingPageUrl);

}  // namespace wickerlane
