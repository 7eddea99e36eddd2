#pragma once

#include <memory>

#include "delivery/desktop_actions.h"
#include "platform/child_process.h"
#include "platform/environment.h"

namespace wickerlane::platform {

// The platform's desktop actions, running their children through `launcher`
// (which must outlive them).
std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup env, ChildLauncher& launcher);

// The platform's child launcher.
std::unique_ptr<ChildLauncher> makeChildLauncher();

}  // namespace wickerlane::platform
