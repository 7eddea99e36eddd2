#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/html_escape.h"
#include "pairing/pairing_record.h"

namespace wickerlane {

// The QR payload: the record as compact JSON from the shared writer.
std::string qrPayload(const PairingConfig& config);

// One QR Code symbol holding `payload`'s bytes in byte mode, drawn as SVG:
// one path of unit squares, crisp edges, a quiet zone of four modules.
[[nodiscard]] Result<std::string> qrSvg(std::string_view payload);

// What the page says of where it runs. The defaults are the Windows console
// program's own texts.
struct PageTexts {
  std::string platformName = "Windows";  // "Wickerlane for <platformName>"
  std::string keepRunning = "Keep the Wickerlane console window open while working.";
  std::string picturesFolder = "Downloads\\Wickerlane";  // as the user knows it
};

// The whole pairing page: the header bar with the desktop's name, the card
// with its instructions and the QR image as a data URL. Refers to nothing
// outside itself. Built once at start-up.
[[nodiscard]] Result<std::string> pairingPageHtml(const PairingConfig& config, std::string_view payload,
                                                  const PageTexts& texts = {});

}  // namespace wickerlane
