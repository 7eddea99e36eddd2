#pragma once

#include <memory>

#include "delivery/clipboard.h"
#include "platform/child_process.h"
#include "platform/environment.h"

namespace wickerlane {

// The desktop actions of the platform the program runs on, composed from the
// two portable sets (delivery/clipboard_programs.h) and what the platform
// supplies: on Windows PowerShell and rundll32 with the system's own
// clipboard behind them, their children given consoles of their own where
// the program has none; elsewhere the clipboard programs and xdg-open, with
// JPEG pictures offered as PNG. Children run through `launcher`, which must
// outlive the actions.
std::unique_ptr<DesktopActions> makePlatformDesktopActions(platform::EnvironmentLookup env,
                                                           platform::ChildLauncher& launcher);

}  // namespace wickerlane
