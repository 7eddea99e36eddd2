#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace wickerlane::platform {

// The sd-bus functions the program uses, from the system's libsystemd,
// loaded at their first use (not at start: it pulls in the compression and
// crypto libraries of the journal). sd-bus rather than GDBus or libdbus: a
// small synchronous C API with a timeout on each call, in a library every
// Debian system has, and no main loop of its own.
#define WICKERLANE_SD_BUS_FUNCTIONS(X)                                                                \
  X(sd_bus_open_user) X(sd_bus_open_system) X(sd_bus_flush_close_unref)                             \
  X(sd_bus_message_new_method_call) X(sd_bus_message_append) X(sd_bus_message_open_container)       \
  X(sd_bus_message_close_container) X(sd_bus_message_append_array) X(sd_bus_call)                   \
  X(sd_bus_message_unref) X(sd_bus_error_free) X(sd_bus_message_read)                               \
  X(sd_bus_message_enter_container) X(sd_bus_message_exit_container) X(sd_bus_message_get_sender)   \
  X(sd_bus_message_get_path) X(sd_bus_match_signal) X(sd_bus_slot_unref) X(sd_bus_process)          \
  X(sd_bus_get_fd) X(sd_bus_get_events) X(sd_bus_get_timeout) X(sd_bus_request_name)                \
  X(sd_bus_add_object_vtable) X(sd_bus_add_match) X(sd_bus_emit_signal) X(sd_bus_reply_method_return) \
  X(sd_bus_message_new_method_return) X(sd_bus_send) X(sd_bus_message_read_array)                   \
  X(sd_bus_message_skip) X(sd_bus_call_method_async) X(sd_bus_message_get_error)

struct SdBusLibrary {
#define WICKERLANE_SD_BUS_SLOT(name) decltype(&::name) name = nullptr;
  WICKERLANE_SD_BUS_FUNCTIONS(WICKERLANE_SD_BUS_SLOT)
#undef WICKERLANE_SD_BUS_SLOT
  // The library's mark of the vtable format these headers describe: an
  // object's vtable starts with it (sdBusVtableStart).
  const unsigned* sd_bus_object_vtable_format = nullptr;
  bool loaded = false;  // every function was found
};

// The library, loaded once; `loaded` false where it is missing. Any task.
const SdBusLibrary& sdBus();

// The first entry of an object's vtable, as SD_BUS_VTABLE_START makes it
// but for the library's mark, which is found at run time here.
inline sd_bus_vtable sdBusVtableStart() {
  sd_bus_vtable start;
  std::memset(&start, 0, sizeof start);  // the union's unused bytes too
  start.type = _SD_BUS_VTABLE_START;
  start.x.start.element_size = sizeof(sd_bus_vtable);
  start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
  start.x.start.vtable_format_reference = sdBus().sd_bus_object_vtable_format;
  return start;
}

// A timeout as sd-bus takes it.
inline std::uint64_t sdBusMicroseconds(std::chrono::milliseconds t) {
  return static_cast<std::uint64_t>(t.count()) * 1000;
}

}  // namespace wickerlane::platform
