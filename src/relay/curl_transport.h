#pragma once

#include <chrono>

#include "platform/environment.h"
#include "relay/http_transport.h"

namespace wickerlane {

// How long a new connection may take: the name lookup and the TCP connect,
// then the TLS handshake on its own.
struct CurlTimeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds handshake{10'000};
};

// libcurl as the relay's client: one multi handle whose connection cache
// every request shares, so that a delete goes out while the inbox stream
// stays open and reuses idle connections. Settings: the timeouts above, TCP
// keep-alive probes after 30 s of silence, idle connections kept for 90 s
// (at most 100), proxies from HTTPS_PROXY / HTTP_PROXY / NO_PROXY in either
// case, at most 10 redirects (http and https only, the scheme in any letter
// case), no cookies, no overall time limit. Not thread-safe: the relay
// loop's task only.
std::unique_ptr<HttpTransport> makeCurlTransport(platform::EnvironmentLookup env, CurlTimeouts timeouts = {});

}  // namespace wickerlane
