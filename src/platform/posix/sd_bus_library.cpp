#include "platform/posix/sd_bus_library.h"

#include "platform/posix/shared_library.h"

namespace wickerlane::platform {

const SdBusLibrary& sdBus() {
  static const SdBusLibrary library = [] {
    SdBusLibrary made;
    void* handle = openSharedLibrary("libsystemd.so.0");
    if (!handle) return made;
    bool all = true;
#define WICKERLANE_SD_BUS_BIND(name) all = bindFunction(handle, #name, made.name) && all;
    WICKERLANE_SD_BUS_FUNCTIONS(WICKERLANE_SD_BUS_BIND)
#undef WICKERLANE_SD_BUS_BIND
    made.loaded = all;
    return made;
  }();
  return library;
}

}  // namespace wickerlane::platform
