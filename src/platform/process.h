#pragma once

namespace wickerlane::platform {

// What the process sets up for itself first thing at start-up, before it
// opens anything. POSIX: SIGPIPE is ignored, so that a child that exits
// before reading its input, or a peer that goes away, never ends the
// program. Windows: no error dialog box ever waits for a user.
void prepareProcess();

}  // namespace wickerlane::platform
