// wickerlanew.exe: the same program without a console window, for starting
// at login; its lines go to a log file and the tray icon is its face.
#include "app/program.h"

int main() { return wickerlane::runWickerlane(wickerlane::ProgramStyle::windowless); }
