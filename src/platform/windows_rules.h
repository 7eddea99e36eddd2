#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Windows' conventions as pure functions, so that they are tested on every
// platform; the Windows layer only applies what these give.
namespace wickerlane::platform::windows_rules {

// The command line that CommandLineToArgvW (and the Microsoft C runtime)
// parses back into exactly `program` and `args`: an argument with a blank,
// tab or quote, or an empty one, is quoted; backslashes are doubled only
// before a quote.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

// Where a program named `name` (without a folder) is looked for, in order:
// each absolute entry of `searchPath` (semicolon-separated, quotes around an
// entry removed) with each extension of `pathext` that CreateProcess starts
// as a program (".COM" and ".EXE"; batch files would be run by cmd.exe, which
// parses its command line by rules of its own). Relative and drive-relative
// entries are skipped, so that nothing in the working folder runs.
std::vector<std::string> programCandidates(std::string_view name, std::string_view searchPath,
                                           std::optional<std::string_view> pathext);

}  // namespace wickerlane::platform::windows_rules
