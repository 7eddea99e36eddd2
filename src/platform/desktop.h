#pragma once

#include <memory>

#include "delivery/desktop_actions.h"
#include "platform/child_process.h"
#include "platform/environment.h"

namespace wickerlane::platform {

// The platform's desktop actions (PowerShell and rundll32 on Windows, the
// clipboard programs and xdg-open elsewhere), running their children through
// `launcher`, which must outlive them. `withoutConsole`: the program has no
// console to share with its children (Windows' windowless program).
std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup env, ChildLauncher& launcher,
                                                   bool withoutConsole = false);

}  // namespace wickerlane::platform
