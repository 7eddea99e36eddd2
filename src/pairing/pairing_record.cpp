/*
 * Loads or creates the desktop's pairing record at `<appData>/Wickerlane/pairing.json`. One table,
 * `kFields`, maps JSON keys to `PairingConfig` members for reading, and `members` writes them back
 * out with the same keys in the same order. `loadOrCreatePairing` reads the file up to a size
 * limit and accepts a parsed record only if its pairId is non-empty. Otherwise it builds a fresh
 * record from the setup's random source, host name and deployment values and replaces the file
 * with it durably. The helpers turn random bytes into a version-4 UUID and a base64 key, and a
 * text into a short SHA-256 prefix.
 */
#include "pairing/pairing_record.h"

#include <array>
#include <cstdio>

#include "common/base64.h"
#include "common/hex.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace wickerlane {
namespace {

// Requested folder mode; the process umask narrows it.
constexpr unsigned kFolderMode = 0755;
constexpr unsigned kRecordFileMode = 0600;

// Reading and writing both take their keys from this table, so renaming a key changes the file
// format both ways at once.
constexpr std::array<json::Field<PairingConfig>, 7> kFields{{
    {"protocolVersion", &PairingConfig::ProtocolVersion},
    {"pairId", &PairingConfig::PairID},
    {"macId", &PairingConfig::MacID},
    {"macName", &PairingConfig::MacName},
    {"pairingKeyB64", &PairingConfig::PairingKeyB64},
    {"rtdbUrl", &PairingConfig::RTDBUrl},
    {"firebaseApiKey", &PairingConfig::FirebaseAPIKey},
}};

// Indexes must line up with `kFields`; reordering one without the other would write a value under
// another member's key.
std::vector<json::Member> members(const PairingConfig& c) {
  return {
      {kFields[0].key, c.ProtocolVersion}, {kFields[1].key, c.PairID},
      {kFields[2].key, c.MacID},           {kFields[3].key, c.MacName},
      {kFields[4].key, c.PairingKeyB64},   {kFields[5].key, c.RTDBUrl},
      {kFields[6].key, c.FirebaseAPIKey},
  };
}

}  // namespace

std::filesystem::path pairingFilePath(const std::filesystem::path& appDataFolder) {
  return appDataFolder / "Wickerlane" / "pairing.json";
}

Result<PairingConfig> parsePairingConfig(std::string_view text) {
  return json::readRecord(text, kFields);
}

std::string pairingFileText(const PairingConfig& config) {
  return json::writeObject(members(config), json::Layout::Indented);
}

std::string pairingCompactJson(const PairingConfig& config) {
  return json::writeObject(members(config), json::Layout::Compact);
}

PairingConfig loadOrCreateConfig(const PairingSetup& setup) { return loadOrCreatePairing(setup).config; }

LoadedPairing loadOrCreatePairing(const PairingSetup& setup) {
  const auto file = pairingFilePath(setup.appDataFolder);
  // A folder that cannot be made shows itself in the read and write below.
  platform::FileSystem& files = *setup.files;
  (void)files.makeFolders(file.parent_path(), kFolderMode);

  // A file that is missing, unreadable or over `kRecordFileLimitBytes` yields nothing and falls
  // through to a new record.
  if (auto text = files.readWholeFile(file, kRecordFileLimitBytes)) {
    // A record that parses but has an empty pairId, for example "{}", is treated as no record.
    if (auto stored = parsePairingConfig(*text); stored && !stored->PairID.empty()) {
      // Not made in this call, and nothing to report.
      return {*stored, false, std::nullopt};
    }
  }

  PairingConfig config;
  config.ProtocolVersion = kProtocolVersion;
  config.MacName = setup.hostName.value_or(std::string(kFallbackMacName));
  // The draws come in a fixed order: PairID takes the first 16 random bytes, MacID the next 16,
  // and the key 32. The tests rely on this order.
  config.PairID = randomUUID(setup.random);
  config.MacID = randomUUID(setup.random);
  config.PairingKeyB64 = generateKeyB64(setup.random);
  config.RTDBUrl = setup.rtdbUrl;
  config.FirebaseAPIKey = setup.firebaseApiKey;

  // The new file replaces the old one whole and is on disk before it does,
  // so a crash or a full disk can never leave a truncated record behind.
  // A failed write leaves the record serving this run only.
  auto written = files.replaceFile(file, pairingFileText(config),
                                   {.newFileMode = kRecordFileMode, .keepExistingMode = true, .durable = true});
  // The record is still returned as made, and the error tells the caller it lives only for this
  // run.
  if (!written) return {config, true, written.error()};
  return {config, true, std::nullopt};
}

std::string randomUUID(const platform::RandomSource& random) {
  std::array<std::uint8_t, 16> b;
  random(b);
  // Forces the version nibble to 4. Byte 6 is hex digits 12–13, the start of the third group, so
  // all-0xFF input gives "4fff".
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Forces the top two bits of byte 8 to binary 10. For 0xFF this gives (0xFF & 0x3F) | 0x80 =
  // 0xBF, so the fourth group starts with "b".
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = toHex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string generateKeyB64(const platform::RandomSource& random) {
  std::array<std::uint8_t, 32> key;
  random(key);
  // 32 bytes make ten 3-byte groups plus a 2-byte tail, so 44 characters ending in one '='.
  return encodeBase64(key);
}

std::string sha256Prefix12(std::string_view text) {
  const auto digest = platform::sha256(text);
  // 6 bytes print as 12 hex digits.
  return toHex(std::span(digest).first(6));
}

}  // namespace wickerlane
