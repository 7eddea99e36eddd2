#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/files.h"
#include "platform/random_source.h"

namespace wickerlane {

// The desktop's whole identity in a pair. Made or loaded once at start-up and
// never changed; every user holds its own copy. Field order is the key order
// of every JSON text made from it.
struct PairingConfig {
  std::int64_t ProtocolVersion = 0;
  std::string PairID;  // non-empty in every accepted record
  std::string MacID;
  std::string MacName;
  std::string PairingKeyB64;  // 32 bytes in standard base64 in a sound record
  std::string RTDBUrl;
  std::string FirebaseAPIKey;

  bool operator==(const PairingConfig&) const = default;
};

// What making or loading a record needs from the machine.
struct PairingSetup {
  std::filesystem::path appDataFolder;      // empty: the working folder
  std::optional<std::string> hostName;      // nullopt: the system gave none
  std::string rtdbUrl;                      // deployment values for a new record
  std::string firebaseApiKey;
  platform::RandomSource random;
  platform::FileSystem* files = &platform::systemFiles();  // where the record is kept
};

inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr std::string_view kFallbackMacName = "Windows PC";
// Far above any real record (well under a kilobyte); a larger file is not one.
inline constexpr std::size_t kRecordFileLimitBytes = 16 << 20;

// "Wickerlane/pairing.json" under the application-data folder.
std::filesystem::path pairingFilePath(const std::filesystem::path& appDataFolder);

// Returns the record stored in the pairing file when the file holds an
// acceptable one (readable, valid under the JSON reading rules, non-empty
// pairId); otherwise makes a new record, replaces the file with it and
// returns it, whether or not the write succeeded. Never fails, never prints.
PairingConfig loadOrCreateConfig(const PairingSetup& setup);

// The same, telling also whether the record was made in this call (a new
// pair, which the phone has yet to scan) and, for a record made, why it
// could not be kept: it then serves this run only, and the next start makes
// another, which the phone must pair with again.
struct LoadedPairing {
  PairingConfig config;
  bool made = false;
  std::optional<Error> notKept;
};
LoadedPairing loadOrCreatePairing(const PairingSetup& setup);

// Reads a record file's text; fails on any error of the JSON reading rules.
// An accepted record may still have an empty PairID.
[[nodiscard]] Result<PairingConfig> parsePairingConfig(std::string_view text);

// The record file's form: one member per line, two-space indent, LF ends,
// no line feed after the closing brace.
std::string pairingFileText(const PairingConfig& config);

// The compact form (no white space), as carried by the QR code.
std::string pairingCompactJson(const PairingConfig& config);

// A random version-4 UUID: 36 characters, lower-case hex with hyphens.
std::string randomUUID(const platform::RandomSource& random);

// 32 random bytes in standard base64: 44 characters ending in "=".
std::string generateKeyB64(const platform::RandomSource& random);

// The first 12 lower-case hex digits of the SHA-256 digest of `text`.
std::string sha256Prefix12(std::string_view text);

}  // namespace wickerlane
