/*
 * Binds each function listed by WICKERLANE_CURL_FUNCTIONS directly to the linked libcurl, once,
 * and marks the library loaded only if global initialisation succeeds.
 */
#include "platform/curl_library.h"

namespace wickerlane::platform {

const CurlLibrary& curlLibrary() {
  static const CurlLibrary library = [] {
    CurlLibrary made;
#define WICKERLANE_CURL_BIND(name) made.name = &::curl_##name;
    WICKERLANE_CURL_FUNCTIONS(WICKERLANE_CURL_BIND)
#undef WICKERLANE_CURL_BIND
    made.loaded = made.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return made;
  }();
  return library;
}

}  // namespace wickerlane::platform
