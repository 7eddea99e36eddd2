#pragma once

#include <string>
#include <vector>

#include "pairing/pairing_record.h"

namespace wickerlane {

// The five start-up banner lines, each ending in a line feed; the second
// names where it runs ("Wickerlane for Windows (<name>)").
// `pageUrl`: where the page is served now.
std::vector<std::string> bannerLines(const PairingConfig& config, std::string_view platformName,
                                     std::string_view pageUrl);

}  // namespace wickerlane
