#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wickerlane::platform {

// The XDG autostart entry that starts `program` (an absolute path) at
// login, as the packaged one does: quietly, the page only for a new pair,
// brief lines. Its Exec line quotes the path, so that spaces, quotes, "$"
// or "%" in a folder's name are read as the path and nothing else; nullopt
// for a path that no Exec line can hold (a control character).
std::optional<std::string> autostartEntryText(std::string_view program);

// Whether an autostart entry with this text starts its program: not one
// marked Hidden (deleted, for the desktops) or turned off by GNOME's switch.
bool autostartEntryStarts(std::string_view text);

}  // namespace wickerlane::platform
