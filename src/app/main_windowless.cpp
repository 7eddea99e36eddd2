// wickerlanew.exe: the same program without a console window, for starting
// at login; its lines go to a log file and the tray icon is its face.
#include <string_view>
#include <vector>

#include "app/program.h"

int main(int argc, char** argv) {
  // Arguments as given (UTF-8 on Linux; on Windows only the conventional
  // ASCII ones matter).
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return wickerlane::runWickerlane(wickerlane::ProgramStyle::windowless, args);
}
