#pragma once

#include <cstring>
#include <string>

#include "common/error.h"

namespace wickerlane::platform {

// The one translation of an errno value into an Error: what was being done,
// and the system's words for why it failed.
inline Failure posixError(const std::string& context, int error) {
  return fail(context + ": " + std::strerror(error));
}

}  // namespace wickerlane::platform
