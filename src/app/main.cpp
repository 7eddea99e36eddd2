// Wickerlane desktop: receives sealed items from the paired phone and puts
// them on the clipboard. Without arguments it runs until it is stopped from
// outside; --help and --version answer and end.
#include <string_view>
#include <vector>

#include "app/program.h"

int main(int argc, char** argv) {
  // Arguments as given (UTF-8 on Linux; on Windows only the conventional
  // ASCII ones matter).
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return wickerlane::runWickerlane(wickerlane::ProgramStyle::console, args);
}
