#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wickerlane::platform {

// Looks up one environment variable; nullopt when it is not set. Names and
// values are UTF-8 (on Windows, converted from the system's UTF-16).
// Tests pass a map-backed lookup instead of the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

EnvironmentLookup processEnvironment();

// The value when it is set and not empty.
std::optional<std::string> nonEmpty(const EnvironmentLookup& env, const std::string& name);

}  // namespace wickerlane::platform
