#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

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

// Starts and runs children. Tests replace it with a recording double.
class ChildLauncher {
 public:
  virtual ~ChildLauncher() = default;
  // Runs the child to its end. The result says only whether it could be
  // started; its exit status is never looked at.
  virtual Result<void> run(const ChildSpec& child) = 0;
  // Starts the child and returns at once; it is reaped when it ends.
  // One task at a time.
  virtual Result<void> start(const ChildSpec& child) = 0;
};

// Finds `name` in the absolute entries of the search path `searchPath`
// (colon-separated); relative entries are skipped, so that nothing in the
// working folder runs.
std::optional<std::filesystem::path> findOnSearchPath(std::string_view name, std::string_view searchPath);

}  // namespace wickerlane::platform
