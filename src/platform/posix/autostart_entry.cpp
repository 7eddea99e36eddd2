#include "platform/posix/autostart_entry.h"

namespace wickerlane::platform {
namespace {

// Whether the entry's main group sets `key` to `value` (whitespace around
// "=" allowed, as desktop entries allow it).
bool hasValue(std::string_view text, std::string_view key, std::string_view value) {
  bool mainGroup = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with('[')) {
      mainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!mainGroup || !line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (line.starts_with(' ')) line.remove_prefix(1);
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    while (line.starts_with(' ')) line.remove_prefix(1);
    while (line.ends_with(' ') || line.ends_with('\r')) line.remove_suffix(1);
    if (line == value) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> autostartEntryText(std::string_view program) {
  // Quoted as an Exec argument ('"', '`', '$' and '\' after a backslash),
  // then as a desktop entry's string ('\' doubled), '%' as "%%" (a literal
  // percent, not a field code).
  std::string quoted = "\"";
  for (const char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Wickerlane\n"
         "Comment=Items from your phone on the clipboard\n"
         "Exec=env WICKERLANE_OPEN_PAGE=new-pair WICKERLANE_LINES=brief " +
         quoted +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostartEntryStarts(std::string_view text) {
  return !hasValue(text, "Hidden", "true") && !hasValue(text, "X-GNOME-Autostart-enabled", "false");
}

}  // namespace wickerlane::platform
