/*
 * Builds the start-up banner as five line-feed-ended lines: a 42-character rule above and below
 * the name line, the pair hash and the pairing page address.
 */
#include "app/banner.h"

namespace wickerlane {

std::vector<std::string> bannerLines(const PairingConfig& config, std::string_view platformName,
                                     std::string_view pageUrl) {
  const std::string rule(42, '=');
  return {
      rule + "\n",
      " Wickerlane for " + std::string(platformName) + " (" + config.MacName + ")\n",
      " Pair Hash: " + sha256Prefix12(config.PairID) + "\n",
      " Pairing QR Page: " + std::string(pageUrl) + "\n",
      rule + "\n",
  };
}

}  // namespace wickerlane
