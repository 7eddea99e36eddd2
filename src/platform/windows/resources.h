#pragma once

// Resource ids shared by the executables' resource script and the code.
#define WICKERLANE_ICON 1
