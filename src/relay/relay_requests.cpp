/*
 * Builds and sends the relay's four HTTP requests over an HttpTransport. Database URLs join the
 * record's URL, with trailing slashes removed, to the pair's path. Session values from the
 * identity service are percent-encoded into each URL. Only the sign-in reads and parses a reply
 * body, into an authSession.
 */
#include "relay/relay_requests.h"

#include "common/percent_encoding.h"
#include "json/json_reader.h"

namespace wickerlane {
namespace {

// Maps the two JSON keys of the sign-in answer onto authSession members for json::readRecord.
constexpr std::array<json::Field<authSession>, 2> kSessionFields{{
    {"idToken", &authSession::idToken},
    {"localId", &authSession::localId},
}};

}  // namespace

std::string databaseBase(std::string_view rtdbUrl) {
  while (rtdbUrl.ends_with('/')) rtdbUrl.remove_suffix(1);
  return std::string(rtdbUrl);
}

// Keeps the RFC 3986 unreserved characters; letters and digits are presumably kept by
// percentEncode itself.
std::string percentEncodeSegment(std::string_view text) { return percentEncode(text, "-._~"); }

namespace {

// The identity service's values are encoded where they go, so that none can
// add a query parameter, cut the URL or climb out of the pair's path. Real
// tokens and ids are URL-safe and pass unchanged.
std::string authQuery(const authSession& session) { return ".json?auth=" + percentEncodeSegment(session.idToken); }

}  // namespace

Result<authSession> RelayRequests::signInAnonymously(std::string_view apiKey) {
  HttpRequest request{"POST", identityBaseUrl_ + "/v1/accounts:signUp?key=" + std::string(apiKey),
                      {{"Content-Type", "application/json"}}, R"({"returnSecureToken":true})"};
  // The sign-in is the only request whose reply body is read, capped at kSignInBodyLimitBytes.
  auto response = transport_.perform(request, true, kSignInBodyLimitBytes);
  if (!response) return fail(response.error());
  // Any status from 300 up is a failure; for example 300 gives "firebase auth status 300".
  if (response->status >= 300) return fail("firebase auth status " + std::to_string(response->status));
  // FirstValue reads only the first JSON value, so text after it is ignored.
  auto session = json::readRecord(response->body, kSessionFields, json::Extent::FirstValue);
  if (!session) return fail(session.error());
  // A present but empty field fails the same way as a missing one.
  if (session->idToken.empty() || session->localId.empty()) return fail("firebase auth: no idToken or localId");
  return session;
}

Result<void> RelayRequests::registerMember(const authSession& session, const PairingConfig& config) {
  HttpRequest request{"PUT",
                      databaseBase(config.RTDBUrl) + "/pairs/" + config.PairID + "/members/" +
                          percentEncodeSegment(session.localId) + authQuery(session),
                      {{"Content-Type", "application/json"}}, "true", RedirectScope::databaseDomain, config.RTDBUrl};
  // Sends without reading the body; any status, even an error, counts as success.
  auto response = transport_.perform(request, false, 0);
  if (!response) return fail(response.error());
  return {};
}

Result<std::unique_ptr<ByteStream>> RelayRequests::openInboxStream(const authSession& session,
                                                                    const PairingConfig& config) {
  HttpRequest request{"GET",
                      databaseBase(config.RTDBUrl) + "/pairs/" + config.PairID + "/inbox/mac" + authQuery(session),
                      {{"Accept", "text/event-stream"}}, std::nullopt, RedirectScope::databaseDomain, config.RTDBUrl};
  // Returns the open body whatever the status; only a missing response fails.
  return transport_.open(request);
}

void RelayRequests::deleteInboxMessage(const authSession& session, std::string_view id, const PairingConfig& config) {
  HttpRequest request{"DELETE",
                      databaseBase(config.RTDBUrl) + "/pairs/" + config.PairID + "/inbox/mac/" +
                          percentEncodeSegment(id) + authQuery(session),
                      {}, std::nullopt, RedirectScope::databaseDomain, config.RTDBUrl};
  (void)transport_.perform(request, false, 0);  // a failed delete is listed again next time
}

}  // namespace wickerlane
