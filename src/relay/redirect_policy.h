#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/http_transport.h"

namespace wickerlane {

// The parts of an http or https URL that say where it goes: the scheme and
// host in lower case (an IPv6 host in its brackets), the port (the scheme's
// own when none is written). nullopt for any other URL.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> originOf(std::string_view url);

// True for a host that names this machine or its local networks: a
// loopback, private, link-local or unique-local address literal, the
// unspecified address, or "localhost" and names under it.
bool isLocalHost(std::string_view host);
// The same for an address as curl reports the one it connected to.
bool isLocalAddress(std::string_view address);

// Whether a redirect from a request judged against `base` may go to
// `target`. sameOrigin: the same scheme, host and port. databaseDomain: https
// (or the base's own scheme, as a test's plain-http stand-in has) to the
// base's host or another host of its domain (the base's host less its first
// label: the realtime database sends a stream on to another of its
// machines). Never to a local host unless the base itself is one.
bool redirectAllowed(std::string_view base, std::string_view target, RedirectScope scope);

}  // namespace wickerlane
