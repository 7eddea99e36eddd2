#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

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

// A file name that Windows saves as it is: each character it forbids in
// names ("<", ">", '"', "|", "?", "*") becomes "_", and a reserved device
// name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any letter case,
// alone or before a dot) is followed by "_". The name has no "/", "\", ":"
// or control character (the caller's rule).
std::string validFileName(std::string_view name);

// `text` with each %NAME% that `env` has replaced by its value, as
// ExpandEnvironmentStrings does (names as `env` finds them); the others, and
// a lone "%", stay as they are.
std::string expandVariables(std::string_view text, const EnvironmentLookup& env);

// The name for the `n`th picture that wants `name` ("a.png", 2 -> "a (2).png").
std::string numberedFileName(std::string_view name, int n);

}  // namespace wickerlane::platform::windows_rules
