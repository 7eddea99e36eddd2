#pragma once

#include <string>
#include <string_view>

namespace wickerlane {

// A console line as a terminal should show it: every control character
// that could move the cursor, rewrite what stands on the screen or reorder
// what follows is written as a visible escape, so that the screen shows the
// text that was copied and nothing else. Escaped: C0 controls but line feed
// and tab (`\r`, `\x1b`, ...), DEL (`\x7f`), the C1 controls U+0080-U+009F
// (`\u009b`), the bidirectional embeddings, overrides and isolates
// U+202A-U+202E and U+2066-U+2069 (`\u202e`), and every byte that is not
// part of well-formed UTF-8 (`\xNN`: a terminal of another character set
// could read it as a C1 control). Everything else, the backslash included,
// stays as it is.
std::string visibleControls(std::string_view line);

}  // namespace wickerlane
