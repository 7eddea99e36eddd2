/*
 * Builds the Linux desktop actions. Programs are looked up in the PATH of the given environment,
 * pictures are converted with pngFromJpeg, and the launcher is passed on by reference.
 */
#include "delivery/desktop_programs.h"
#include "platform/desktop.h"
#include "platform/posix/png_from_jpeg.h"

namespace wickerlane::platform {

std::unique_ptr<DesktopActions> makeDesktopActions(EnvironmentLookup env, ChildLauncher& launcher) {
  auto find = [env](std::string_view name) { return findProgram(name, env); };
  return makeLinuxDesktopActions(std::move(env), std::move(find), launcher, &pngFromJpeg);
}

}  // namespace wickerlane::platform
