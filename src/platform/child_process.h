#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "platform/environment.h"

namespace wickerlane::platform {

// One child program. Each argument reaches the child as one argument; no
// shell is involved. Standard output and error go to the null device.
struct ChildSpec {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // after the program name
  // Standard input: the null device, these bytes (through a pipe that is
  // closed after the last byte), or this file.
  std::variant<std::monostate, std::string_view, std::filesystem::path> input;
};

// How long a child that is run to its end may take, its input included: a
// clipboard program that hangs (a display that never answers) must not hold
// a delivery for ever. xclip and wl-copy end their first process once they
// have the item, and serve the clipboard from a second one, which is not
// waited for.
inline constexpr std::chrono::seconds kChildTimeLimit{30};

// Starts and runs children. Tests replace it with a recording double.
class ChildLauncher {
 public:
  virtual ~ChildLauncher() = default;
  // Runs the child to its end. Succeeds only when the child was started and
  // exited with status 0; a non-zero status or a signal is the error, and so
  // is a child that has not ended within the launcher's time limit, which
  // is then ended (kind `timedOut`).
  virtual Result<void> run(const ChildSpec& child) = 0;
  // Starts the child and returns at once; it is reaped when it ends, and
  // nothing is kept for it meanwhile but its handle. Any task, several at
  // once.
  virtual Result<void> start(const ChildSpec& child) = 0;
};

// Finds the program `name`, given without a folder, on the search path of
// `env`. Only absolute entries are searched, so that nothing in the working
// folder (or, on Windows, the program's own folder) ever runs. POSIX: PATH,
// colon-separated, an executable regular file named `name`. Windows: PATH,
// semicolon-separated, `name` with an extension of PATHEXT that is started
// as a program (windows_rules::programCandidates).
std::optional<std::filesystem::path> findProgram(std::string_view name, const EnvironmentLookup& env);

// The launcher of this platform (posix_spawn, or CreateProcessW with only the
// standard handles inherited). On Windows a process without a console (the
// windowless program, or one started detached) gives each console child a
// console of its own that has no window (CREATE_NO_WINDOW): nothing flashes
// on the screen.
std::unique_ptr<ChildLauncher> makeChildLauncher(std::chrono::milliseconds timeLimit = kChildTimeLimit);

// "30 s", "250 ms": a time limit as a person reads it.
inline std::string timeLimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace wickerlane::platform
