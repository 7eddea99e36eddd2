#pragma once

#include "platform/environment.h"
#include "relay/http_transport.h"

namespace wickerlane {

// libcurl as the relay's client: one multi handle whose connection cache
// every request shares, so that a delete goes out while the inbox stream
// stays open and reuses idle connections. Settings: 30 s to connect, TCP
// keep-alive probes after 30 s of silence, idle connections kept for 90 s
// (at most 100), proxies from HTTPS_PROXY / HTTP_PROXY / NO_PROXY in either
// case, at most 10 redirects (http and https only), no cookies, no overall
// time limit. Not thread-safe: the relay loop's task only.
std::unique_ptr<HttpTransport> makeCurlTransport(platform::EnvironmentLookup env);

}  // namespace wickerlane
