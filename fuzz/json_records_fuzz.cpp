// The JSON reader into every record it fills, its accept/reject verdict
// against Boost.JSON's own on the same text, and the same reading whether the
// text comes whole or in pieces.
#include <boost/json/parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "delivery/wire_envelope.h"
#include "json/json_reader.h"
#include "pairing/pairing_record.h"
#include "relay/inbox_stream.h"
#include "relay/relay_requests.h"

namespace {

// Boost's own verdict, with the options the reader uses.
bool boostAccepts(std::string_view text, boost::system::error_code& ec) {
  boost::json::parse_options options;
  options.max_depth = wickerlane::json::kMaxNestingDepth;
  options.allow_invalid_utf8 = true;
  boost::json::parser parser({}, options);
  parser.write(text.data(), text.size(), ec);
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wickerlane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The verdicts may differ only where the reader's rules go beyond Boost's:
  // lone surrogate escapes and exponents Boost cannot count, both accepted.
  const bool ours = json::isValidText(text);
  boost::system::error_code ec;
  const bool theirs = boostAccepts(text, ec);
  if (ours != theirs) {
    using e = boost::json::error;
    const bool known = ec == e::illegal_leading_surrogate || ec == e::illegal_trailing_surrogate ||
                       ec == e::exponent_overflow || (ec == e::syntax && text.find("\\u") != std::string_view::npos);
    if (!ours || !known) std::abort();
  }

  if (auto config = parsePairingConfig(text)) {
    // What the writer makes of an accepted record reads back the same.
    if (parsePairingConfig(pairingFileText(*config)).value() != *config) std::abort();
    if (parsePairingConfig(pairingCompactJson(*config)).value() != *config) std::abort();
  }
  // Read whole, and fed to the reader in pieces of any size, an envelope
  // reads the same.
  const auto whole = readWireEnvelope(text);
  EnvelopeReader reader(size);
  const std::size_t step = size > 0 ? 1 + data[0] % 7 : 1;
  for (std::size_t at = 0; at < size; at += step) reader.write(text.substr(at, step));
  const auto pieced = reader.finish();
  if (whole.has_value() != pieced.has_value()) std::abort();
  if (whole && (whole->ID != pieced->ID || whole->Kind != pieced->Kind || whole->CiphertextB64 != pieced->CiphertextB64 ||
                whole->CreatedAtMs != pieced->CreatedAtMs || whole->ProtocolVersion != pieced->ProtocolVersion)) {
    std::abort();
  }

  InboxEvents events([](WireEnvelope envelope) {
    if (envelope.ID.empty()) std::abort();
  });
  events.handleLine("event: put");
  events.handleLine("data: " + std::string(text));
  return 0;
}
