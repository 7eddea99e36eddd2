/*
 * Makes a lookup's set-but-empty value count the same as an unset one.
 */
#include "platform/environment.h"

namespace wickerlane::platform {

std::optional<std::string> nonEmpty(const EnvironmentLookup& env, const std::string& name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace wickerlane::platform
