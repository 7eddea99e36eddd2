#pragma once

namespace wickerlane::platform {

// What the process sets up for itself first thing at start-up, before it
// opens anything. POSIX: standard input, output and error, when closed, are
// opened onto /dev/null, so that no later descriptor takes their numbers;
// SIGPIPE is ignored, so that a child that exits before reading its input,
// or a peer that goes away, never ends the program; large buffers are mapped
// on their own. Windows: no error dialog box ever waits for a user.
void prepareProcess();

}  // namespace wickerlane::platform
