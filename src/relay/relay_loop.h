#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "delivery/delivery_handler.h"
#include "pairing/pairing_record.h"
#include "relay/relay_requests.h"

namespace wickerlane {

inline constexpr std::chrono::milliseconds kWaitAfterFailure{5'000};    // sign-in or opening failed
inline constexpr std::chrono::milliseconds kWaitAfterStreamEnd{3'000};  // the stream ended
// A record without a relay database: the relay has nothing to reach, and
// asks nothing of anyone; it looks again once a day.
inline constexpr std::chrono::milliseconds kWaitWithoutDatabase{std::chrono::hours(24)};

// True when `rtdbUrl` can name a relay database: an http or https URL.
bool hasRelayDatabase(std::string_view rtdbUrl);

// The wall clock in milliseconds since the Unix epoch, and a sleep; tests
// pass their own so that no test waits for real.
struct RelayClock {
  std::function<std::int64_t()> nowMs;
  std::function<void(std::chrono::milliseconds)> sleep;
};
RelayClock systemRelayClock();

// One pass of the relay loop: sign in, register, open the inbox stream, read
// it line by line (each fresh envelope handed to `handleEnvelope` with
// "RELAY", every envelope read deleted afterwards under its own id), close,
// and wait 3 s; 5 s after a failed sign-in or opening. Without a relay
// database (an empty or non-http URL), no request at all: only the long wait.
// Never prints.
void runRelayPass(RelayRequests& requests, const PairingConfig& config, const HandleEnvelope& handleEnvelope,
                  const RelayClock& clock);

// Runs passes for ever; never returns.
[[noreturn]] void runRelayLoop(RelayRequests& requests, const PairingConfig& config,
                               const HandleEnvelope& handleEnvelope, const RelayClock& clock);

}  // namespace wickerlane
