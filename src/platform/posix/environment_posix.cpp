#include <cstdlib>

#include "platform/environment.h"

namespace wickerlane::platform {

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The environment is never written after start-up, so getenv is safe here.
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
}

}  // namespace wickerlane::platform
