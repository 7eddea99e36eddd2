#include "delivery/desktop_programs.h"
#include "platform/desktop.h"

namespace wickerlane::platform {

std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup env, ChildLauncher& launcher) {
  auto find = [env](std::string_view name) { return findProgram(name, env); };
  return makeLinuxDesktopActions(std::move(env), std::move(find), launcher);
}

}  // namespace wickerlane::platform
