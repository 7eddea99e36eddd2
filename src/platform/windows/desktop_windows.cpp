#include "delivery/desktop_programs.h"
#include "platform/desktop.h"

namespace wickerlane::platform {

std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup env, ChildLauncher& launcher,
                                                   bool withoutConsole) {
  return makeWindowsDesktopActions([env](std::string_view name) { return findProgram(name, env); }, launcher,
                                   withoutConsole);
}

}  // namespace wickerlane::platform
