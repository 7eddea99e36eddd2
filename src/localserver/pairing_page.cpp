/*
 * Builds the pairing page from a pairing record. The compact JSON payload is encoded as one QR
 * symbol and drawn as an SVG path. The SVG is then base64-encoded into a data URL inside a
 * self-contained HTML page. Every interpolated text is HTML-escaped, and PairID appears only
 * through sha256Prefix12.
 */
#include "localserver/pairing_page.h"

#include <qrcodegen.hpp>

#include "common/base64.h"

namespace wickerlane {
namespace {

// Four blank modules on each side: a 25-module symbol gets a viewBox of 25 + 2·4 = 33.
constexpr int kQuietZoneModules = 4;

}  // namespace

std::string qrPayload(const PairingConfig& config) { return pairingCompactJson(config); }

// The QR library throws when the payload is too long for one symbol; the catch turns that into a
// failed Result.
Result<std::string> qrSvg(std::string_view payload) {
  try {
    const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    // Low error correction keeps the symbol as small as the payload allows,
    // so that its modules stay large on a 220-pixel image.
    const auto qr = qrcodegen::QrCode::encodeBinary(bytes, qrcodegen::QrCode::Ecc::LOW);
    const int size = qr.getSize();
    const int extent = size + 2 * kQuietZoneModules;
    std::string path;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        if (!qr.getModule(x, y)) continue;
        // Each dark module becomes one closed unit square shifted by the quiet zone: module (0,0)
        // gives "M4,4h1v1h-1z".
        path += 'M';
        path += std::to_string(x + kQuietZoneModules);
        path += ',';
        path += std::to_string(y + kQuietZoneModules);
        path += "h1v1h-1z";
      }
    }
    const std::string e = std::to_string(extent);
    // The white rect spans the whole extent, so the quiet zone shows white under the black path.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + e + " " + e +
           "\" shape-rendering=\"crispEdges\"><rect width=\"" + e + "\" height=\"" + e +
           "\" fill=\"#FFFFFF\"/><path d=\"" + path + "\" fill=\"#000000\"/></svg>";
  } catch (const std::exception& e) {
    return fail(std::string("qr: ") + e.what());  // the payload does not fit one symbol
  }
}

Result<std::string> pairingPageHtml(const PairingConfig& config, std::string_view payload, const PageTexts& texts) {
  auto svg = qrSvg(payload);
  if (!svg) return fail(svg.error());
  // Base64 keeps the SVG's quotes and angle brackets from ending the src attribute.
  const std::vector<std::uint8_t> svgBytes(svg->begin(), svg->end());
  return std::string(R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Wickerlane for )") +
         escapeHtml(texts.platformName) + R"(</title>
<style>
body{font-family:"Segoe UI",sans-serif;background:#F6F7F9;color:#141923;margin:0}
.bar{background:#141923;color:#FFFFFF;padding:20px 28px;font-weight:700;font-size:18px}
.card{max-width:520px;margin:36px auto;background:#FFFFFF;border:1px solid #DCE2EB;border-radius:14px;padding:28px;text-align:center}
.qr{border:1px solid #DCE2EB;border-radius:12px;padding:10px;background:#FFFFFF}
.note{font-family:Consolas,monospace;font-size:12px;color:#475569;margin-top:12px}
.hash{font-family:Consolas,monospace;font-size:14px;margin-top:12px}
</style>
</head>
<body>
<div class="bar">Wickerlane for )" +
         escapeHtml(texts.platformName) + " \xc2\xb7 " + escapeHtml(config.MacName) + R"(</div>
<div class="card">
<h2>Pair Your Android Phone</h2>
<p>Open <b>Wickerlane</b> on Android → tap <b>+ Pair Mac</b> → scan this QR code.</p>
<p class="note">)" +
         escapeHtml(texts.keepRunning) + "<br>Screenshots land straight on Ctrl+V and in " +
         escapeHtml(texts.picturesFolder) + R"(.</p>
<img class="qr" src="data:image/svg+xml;base64,)" +
         encodeBase64(svgBytes) + R"(" width="220" height="220" alt="Pairing QR Code">
<p class="hash">Pair Hash: )" +
         sha256Prefix12(config.PairID) + R"(</p>
</div>
</body>
</html>
)";
}

}  // namespace wickerlane
