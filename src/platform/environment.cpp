#include "platform/environment.h"

#include <cstdlib>

namespace wickerlane::platform {

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The environment is never written after start-up, so getenv is safe here.
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
}

std::optional<std::string> nonEmpty(const EnvironmentLookup& env, const std::string& name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace wickerlane::platform
