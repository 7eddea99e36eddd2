#pragma once

#include <dlfcn.h>

namespace wickerlane::platform {

// The one way a library that the program can do without (libcurl for the
// relay, libsystemd for notifications) is opened at run time: without it
// the feature fails as a value, where linking it would keep the program from
// starting at all. Opened once, never closed (its functions are kept for
// the program's life); nullptr where it is missing. Any task.
inline void* openSharedLibrary(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// Points `slot` at `library`'s function `symbol`; false (and nullptr) where
// the library has none of that name.
template <class Function>
bool bindFunction(void* library, const char* symbol, Function*& slot) {
  slot = reinterpret_cast<Function*>(::dlsym(library, symbol));
  return slot != nullptr;
}

}  // namespace wickerlane::platform
