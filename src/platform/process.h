#pragma once

#include <functional>

namespace wickerlane::platform {

// What the process sets up for itself first thing at start-up, before it
// opens anything. POSIX: standard input, output and error, when closed, are
// opened onto /dev/null, so that no later descriptor takes their numbers;
// SIGPIPE is ignored, so that a child that exits before reading its input,
// or a peer that goes away, never ends the program; large buffers are mapped
// on their own. Windows: no error dialog box ever waits for a user; the
// console, where there is one, reads and writes UTF-8 (its input code page
// is what a child's [Console]::In decodes by), and its earlier code pages
// are put back when the process ends.
void prepareProcess();

// Calls `end` (which must end the process and never return) when the user
// or the system asks the program to end: Windows' Ctrl+C and Ctrl+Break,
// the console window closed, logging off and shutting down. Elsewhere the
// signals keep their usual actions. Once, at start-up.
void whenAskedToEnd(std::function<void()> end);

// Ends the process at once with `code`, running no destructor.
[[noreturn]] void endProcess(int code);

// True where the process has no console its console children could share
// (on Windows the windowless program, or one started detached): each child
// then gets one of its own, which the text script makes read UTF-8.
// Elsewhere false.
bool childrenNeedOwnConsole();

}  // namespace wickerlane::platform
