#pragma once

#include <memory>

#include "delivery/desktop_actions.h"
#include "platform/child_process.h"
#include "platform/environment.h"

namespace wickerlane::platform {

// The platform's desktop actions (PowerShell and rundll32 on Windows, the
// clipboard programs and xdg-open elsewhere), running their children through
// `launcher`, which must outlive them. On Windows, where the process has no
// console to share with its children, each child's own console is made to
// read UTF-8 by the text script itself.
std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup env, ChildLauncher& launcher);

}  // namespace wickerlane::platform
