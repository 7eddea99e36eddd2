#include "delivery/desktop_programs.h"
#include "platform/desktop.h"
#include "platform/windows/wide.h"

namespace wickerlane::platform {

std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup env, ChildLauncher& launcher) {
  return makeWindowsDesktopActions([env](std::string_view name) { return findProgram(name, env); }, launcher,
                                   /*ownConsole=*/!processHasConsole());
}

}  // namespace wickerlane::platform
