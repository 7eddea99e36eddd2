#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "delivery/clipboard.h"
#include "platform/child_process.h"
#include "platform/system_clipboard.h"
#include "platform/environment.h"

// The two sets of desktop actions, each built on a child launcher, so that
// the children they run (program, arguments, input) are tested on every
// platform with a recording launcher. app/clipboard_choice.h composes the one
// that fits the platform.
namespace wickerlane {

// Finds a program by its name without a folder: platform::findProgram in the
// program.
using ProgramFinder = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

// Windows PowerShell for the clipboard and rundll32's URL handler for the
// browser, exactly as windows_commands builds them. A missing program makes
// the action fail with kind `notFound`.
// `ownConsole`: the children get consoles of their own (the program has
// none), so the text script first makes its console read UTF-8. `direct`,
// when given (it must outlive the actions), takes what PowerShell or
// rundll32 could not do: missing, not started, or failed.
std::unique_ptr<DesktopActions> makeWindowsDesktopActions(ProgramFinder find, platform::ChildLauncher& launcher,
                                                          bool ownConsole = false,
                                                          platform::SystemDesktop* direct = nullptr);

// Makes a PNG of the same picture from a JPEG's bytes; fails on a picture it
// cannot read.
using PngEncoder = std::function<Result<std::string>(std::span<const std::uint8_t> jpeg)>;

// wl-copy when a Wayland session (WAYLAND_DISPLAY in `env`) has it, else
// xclip, else xsel; xdg-open for the browser. Programs are looked up at every
// call, so that one installed while the program runs is used. With none
// found, the action fails with kind `notFound`. With `toPng`, a JPEG picture
// goes on the clipboard as image/png (as image/jpeg when it cannot be
// decoded), since many programs paste only PNG; both clipboard programs
// offer one type per copy.
std::unique_ptr<DesktopActions> makeLinuxDesktopActions(platform::EnvironmentLookup env, ProgramFinder find,
                                                        platform::ChildLauncher& launcher, PngEncoder toPng = {});

}  // namespace wickerlane
