#pragma once

#include <functional>
#include <string_view>

namespace wickerlane::platform {

// Receives whole console lines (each ending in its line feed). Each line is
// written with one write, so lines from concurrent tasks never mix.
using LineSink = std::function<void(std::string_view line)>;

// Standard output, unbuffered: every line reaches it at once, also when it
// is a pipe or a file. A failed write is ignored.
LineSink standardOutput();
// Standard error, in the same way.
LineSink standardError();

// True when standard output is a terminal (on Windows, a console) that a
// person reads, rather than a pipe or a file.
bool standardOutputIsTerminal();

}  // namespace wickerlane::platform
