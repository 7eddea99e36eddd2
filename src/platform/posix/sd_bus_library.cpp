/*
 * Loads libsystemd on the first call to sdBus and binds each listed function by name. The table
 * lives in a function-local static, so every later caller on any thread gets the same one.
 */
#include "platform/posix/sd_bus_library.h"

#include <dlfcn.h>

#include "platform/posix/shared_library.h"

namespace wickerlane::platform {

const SdBusLibrary& sdBus() {
  static const SdBusLibrary library = [] {
    SdBusLibrary made;
    void* handle = openSharedLibrary("libsystemd.so.0");
    if (!handle) return made;
    bool all = true;
// `all` stands on the right of &&, so every function is bound even after one is missing.
#define WICKERLANE_SD_BUS_BIND(name) all = bindFunction(handle, #name, made.name) && all;
    WICKERLANE_SD_BUS_FUNCTIONS(WICKERLANE_SD_BUS_BIND)
#undef WICKERLANE_SD_BUS_BIND
    made.sd_bus_object_vtable_format =
        static_cast<const unsigned*>(::dlsym(handle, "sd_bus_object_vtable_format"));
    // loaded needs every function and the vtable-format mark; sdBusVtableStart reads that mark.
    made.loaded = all && made.sd_bus_object_vtable_format;
    return made;
  }();
  return library;
}

}  // namespace wickerlane::platform
