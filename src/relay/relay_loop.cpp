/*
 * Runs the relay by repeating passes for ever. Each pass first checks that the record has an http
 * or https database URL. It then signs in anonymously, registers the account as a member, and
 * reads the inbox event stream. Fresh envelopes go to the handler, and every envelope read is
 * deleted. The pass ends with a sleep. One session from the sign-in serves every request of the
 * pass. All time and waiting go through RelayClock.
 */
#include "relay/relay_loop.h"

#include <thread>

#include "common/ascii.h"
#include "relay/freshness.h"
#include "relay/inbox_stream.h"

namespace wickerlane {

RelayClock systemRelayClock() {
  return {[] {
            // Wall-clock epoch milliseconds, since isFresh compares this value with the envelope's
            // own CreatedAtMs.
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

bool hasRelayDatabase(std::string_view rtdbUrl) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (rtdbUrl.size() > scheme.size() && ascii::equalsIgnoringCase(rtdbUrl.substr(0, scheme.size()), scheme)) {
      return true;
    }
  }
  return false;
}

void runRelayPass(RelayRequests& requests, const PairingConfig& config, const HandleEnvelope& handleEnvelope,
                  const RelayClock& clock) {
  if (!hasRelayDatabase(config.RTDBUrl)) {
    // Deliberately silent towards the network too: signing in would make an
    // anonymous account every few seconds for a relay that cannot work.
    clock.sleep(kWaitWithoutDatabase);
    return;
  }
  auto session = requests.signInAnonymously(config.FirebaseAPIKey);
  if (!session) {
    clock.sleep(kWaitAfterFailure);
    return;
  }
  (void)requests.registerMember(*session, config);  // a refusal is not noticed; the stream is opened anyway
  auto stream = requests.openInboxStream(*session, config);
  if (!stream) {
    clock.sleep(kWaitAfterFailure);
    return;
  }
  {
    InboxEvents events([&](WireEnvelope envelope) {
      // The id is copied before the envelope is moved into the handler, so the delete still has
      // it.
      const std::string id = envelope.ID;
      if (isFresh(clock.nowMs(), envelope.CreatedAtMs)) handleEnvelope(kRelaySource, std::move(envelope));
      // Runs after the handler, and for stale envelopes too.
      requests.deleteInboxMessage(*session, id, config);
    });
    readInboxStream(**stream, events);
  }
  // Drops the byte stream so it is not held during the wait.
  stream->reset();
  clock.sleep(kWaitAfterStreamEnd);
}

void runRelayLoop(RelayRequests& requests, const PairingConfig& config, const HandleEnvelope& handleEnvelope,
                  const RelayClock& clock) {
  for (;;) runRelayPass(requests, config, handleEnvelope, clock);
}

}  // namespace wickerlane
