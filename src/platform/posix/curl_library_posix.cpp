/*
 * Opens libcurl.so.4 on the first call and binds each function that WICKERLANE_CURL_FUNCTIONS
 * names into one static CurlLibrary. Its loaded flag is set only when every binding succeeded and
 * global init returned CURLE_OK.
 */
#include "platform/curl_library.h"

#include "platform/posix/shared_library.h"

namespace wickerlane::platform {

const CurlLibrary& curlLibrary() {
  static const CurlLibrary library = [] {
    CurlLibrary made;
    void* handle = openSharedLibrary("libcurl.so.4");
    if (!handle) return made;
    bool all = true;
#define WICKERLANE_CURL_BIND(name) all = bindFunction(handle, "curl_" #name, made.name) && all;
    WICKERLANE_CURL_FUNCTIONS(WICKERLANE_CURL_BIND)
#undef WICKERLANE_CURL_BIND
    made.loaded = all && made.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return made;
  }();
  return library;
}

}  // namespace wickerlane::platform
