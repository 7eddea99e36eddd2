#include "platform/tray.h"

namespace wickerlane::platform {

// The Linux program lives in the application menu and the notifications;
// desktops differ too much in their trays to rely on one.
std::unique_ptr<Tray> makeTray(TraySetup) { return nullptr; }

}  // namespace wickerlane::platform
