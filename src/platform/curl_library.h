#pragma once

#include <curl/curl.h>

namespace wickerlane::platform {

// The libcurl functions that the relay uses, each named without "curl_".
#define WICKERLANE_CURL_FUNCTIONS(X)                                                                     \
  X(global_init) X(multi_init) X(multi_setopt) X(multi_cleanup) X(multi_perform) X(multi_info_read)      \
  X(multi_poll) X(multi_add_handle) X(multi_remove_handle) X(easy_init) X(easy_cleanup) X(easy_setopt)   \
  X(easy_getinfo) X(easy_strerror) X(easy_pause) X(slist_append) X(slist_free_all)

struct CurlLibrary {
#define WICKERLANE_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
  WICKERLANE_CURL_FUNCTIONS(WICKERLANE_CURL_SLOT)
#undef WICKERLANE_CURL_SLOT
  bool loaded = false;  // every function is there and curl_global_init succeeded
};

// libcurl, made ready on first use (any task after that). On Linux it is the
// system's shared library, loaded when the relay starts rather than when the
// program starts: with the TLS, HTTP/2, IDN, SSH, LDAP and Kerberos
// libraries it pulls in, loading it at start would triple the time to the
// banner and the pairing page; without it, `loaded` is false, every relay
// request fails and the relay loop retries as for any network trouble. On
// Windows it is linked into the program (Schannel for TLS).
const CurlLibrary& curlLibrary();

}  // namespace wickerlane::platform
