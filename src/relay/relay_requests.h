#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pairing/pairing_record.h"
#include "relay/http_transport.h"

namespace wickerlane {

// The answer of one anonymous sign-in; belongs to one pass of the relay loop.
struct authSession {
  std::string idToken;  // sent as "auth" on every database request of the pass
  std::string localId;  // the account registered as a member of the pair
};

// The four requests to the identity service and the realtime database.
// Only the relay loop calls them, one at a time. No error text is ever shown.
class RelayRequests {
 public:
  // `identityBaseUrl`: scheme and host, no trailing "/".
  RelayRequests(HttpTransport& transport, std::string identityBaseUrl)
      : transport_(transport), identityBaseUrl_(std::move(identityBaseUrl)) {}

  // POST {identity}/v1/accounts:signUp?key=K with {"returnSecureToken":true}.
  // Fails without a response, with "firebase auth status N" for a status of
  // 300 or more, when the body's first JSON value is not such an answer, or
  // when idToken or localId is empty.
  [[nodiscard]] Result<authSession> signInAnonymously(std::string_view apiKey);

  // PUT {db}/pairs/P/members/U.json?auth=T with "true", U and T
  // percent-encoded (as one path segment, as a query value). Fails only
  // when no response came; any status counts as done, and the reply's body
  // is never read.
  [[nodiscard]] Result<void> registerMember(const authSession& session, const PairingConfig& config);

  // GET {db}/pairs/P/inbox/mac.json?auth=T (T encoded) as an event stream; whatever the
  // status, the body is returned open. Fails only when no response came.
  [[nodiscard]] Result<std::unique_ptr<ByteStream>> openInboxStream(const authSession& session,
                                                                     const PairingConfig& config);

  // DELETE {db}/pairs/P/inbox/mac/ID.json?auth=T, the id percent-encoded as
  // one path segment. Every outcome is dropped; the reply's body is never read.
  void deleteInboxMessage(const authSession& session, std::string_view id, const PairingConfig& config);

 private:
  HttpTransport& transport_;
  const std::string identityBaseUrl_;
};

// The record's database URL with every trailing "/" removed.
std::string databaseBase(std::string_view rtdbUrl);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percentEncodeSegment(std::string_view text);

// A sign-in answer's body is read up to this size (it is well under 4 KiB).
inline constexpr std::size_t kSignInBodyLimitBytes = 1 << 20;

}  // namespace wickerlane
