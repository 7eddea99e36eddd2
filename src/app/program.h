#pragma once

#include <span>
#include <string>
#include <string_view>

namespace wickerlane {

// How the program meets its user. `console`: lines on standard output, the
// page opened at every start (unless WICKERLANE_OPEN_PAGE=new-pair).
// `windowless` (Windows' wickerlanew.exe, started at login): lines in brief
// form in a bounded log file, the page opened only for a new pair; the tray
// does the rest.
enum class ProgramStyle { console, windowless };

// The whole program: claims the user's one instance (a second start shows
// the running one's page, says so and returns 0), loads or makes the pairing
// record, serves the page and the hand-off endpoint, prints the banner,
// opens the page and runs the relay loop. Returns only for a second start;
// the tray's Quit and the system's end-of-session requests end the process.
// `args`: the command line after the program's name (see handleArguments).
int runWickerlane(ProgramStyle style, std::span<const std::string_view> args = {});

// What a second start prints where it has a console.
std::string alreadyRunningLine(std::string_view pageUrl);

}  // namespace wickerlane
