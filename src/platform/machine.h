#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace wickerlane::platform {

// The folder that holds the program's settings folder ("Wickerlane");
// the empty path, meaning the working folder, when the environment gives none.
std::filesystem::path appDataFolder(const EnvironmentLookup& env);

// The folder for saved pictures, "Wickerlane" inside the user's downloads
// folder; relative to the working folder when the home folder is unknown.
std::filesystem::path downloadFolder(const EnvironmentLookup& env);

// The folder of the program's own log ("Wickerlane" inside the user's local,
// unroamed application data: LOCALAPPDATA on Windows, $XDG_STATE_HOME or
// ~/.local/state elsewhere); relative to the working folder when the
// environment gives none.
std::filesystem::path logFolder(const EnvironmentLookup& env);

// Where the program runs, as its banner and page name it: "Windows" or
// "Linux".
std::string_view platformName();

// Which set of desktop programs the platform has: Windows' PowerShell and
// rundll32, or the freedesktop clipboard programs and xdg-open.
enum class DesktopPrograms { windows, freedesktop };
DesktopPrograms desktopPrograms();

// `folder` as its user knows it: on POSIX, under the home folder (HOME in
// `env`) as "~/..."; elsewhere, and outside the home, the path itself.
std::string folderForPeople(const std::filesystem::path& folder, const EnvironmentLookup& env);

// The machine's host name without its domain, or nullopt when the system
// gives none.
std::optional<std::string> hostName();

}  // namespace wickerlane::platform
