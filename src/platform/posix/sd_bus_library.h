#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>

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
  X(sd_bus_get_fd) X(sd_bus_get_events)

struct SdBusLibrary {
#define WICKERLANE_SD_BUS_SLOT(name) decltype(&::name) name = nullptr;
  WICKERLANE_SD_BUS_FUNCTIONS(WICKERLANE_SD_BUS_SLOT)
#undef WICKERLANE_SD_BUS_SLOT
  bool loaded = false;  // every function was found
};

// The library, loaded once; `loaded` false where it is missing. Any task.
const SdBusLibrary& sdBus();

// A timeout as sd-bus takes it.
inline std::uint64_t sdBusMicroseconds(std::chrono::milliseconds t) {
  return static_cast<std::uint64_t>(t.count()) * 1000;
}

}  // namespace wickerlane::platform
