// Wickerlane desktop: receives sealed items from the paired phone and puts
// them on the clipboard. No arguments; runs until it is stopped from outside.
#include "app/program.h"

int main() { return wickerlane::runWickerlane(wickerlane::ProgramStyle::console); }
