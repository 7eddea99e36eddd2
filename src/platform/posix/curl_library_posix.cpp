#include "platform/curl_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace wickerlane::platform {

const CurlLibrary& curlLibrary() {
  static const CurlLibrary library = [] {
    CurlLibrary made;
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return made;
    bool all = true;
#define WICKERLANE_CURL_BIND(name)                                                                   \
  made.name = reinterpret_cast<std::remove_reference_t<decltype(made.name)>>(::dlsym(handle, "curl_" #name)); \
  all = all && made.name;
    WICKERLANE_CURL_FUNCTIONS(WICKERLANE_CURL_BIND)
#undef WICKERLANE_CURL_BIND
    made.loaded = all && made.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return made;
  }();
  return library;
}

}  // namespace wickerlane::platform
