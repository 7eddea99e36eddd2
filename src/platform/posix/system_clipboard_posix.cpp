#include "platform/system_clipboard.h"

namespace wickerlane::platform {

// X11 and Wayland keep a clipboard only while a program serves it: the
// clipboard programs are the way there.
std::unique_ptr<SystemDesktop> makeSystemDesktop() { return nullptr; }

}  // namespace wickerlane::platform
