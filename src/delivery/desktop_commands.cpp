/*
 * Builds the Windows commands that copy text or an image to the clipboard and open a browser,
 * quoting each argument so the child receives it unchanged.
 */
#include "delivery/desktop_commands.h"

namespace wickerlane::windows_commands {

// Doubles each single quote, so it's becomes it''s, for use inside a single-quoted PowerShell
// string.
std::string quoteForPowerShellSingleQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out.append("''");
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // Typographic single quotes are doubled like the plain one, by repeating their three bytes.
      out.append(text.substr(i, 3));
      out.append(text.substr(i, 3));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

Command copyText() {
  // The text is read whole from standard input and never passed as an argument.
  return {"powershell", {"-NoProfile", "-Command", "Set-Clipboard -Value ([Console]::In.ReadToEnd())"}};
}

Command copyImage(std::string_view path) {
  std::string script(kImageScriptTemplate);
  script.replace(script.find("%s"), 2, quoteForPowerShellSingleQuotes(path));
  return {"powershell", {"-NoProfile", "-STA", "-Command", std::move(script)}};
}

Command openBrowser(std::string_view url) {
  return {"rundll32", {"url.dll,FileProtocolHandler", std::string(url)}};
}

namespace {

void appendQuotedArgument(std::string& out, std::string_view arg) {
  // Arguments without whitespace or quotes pass bare; an empty one is written as "".
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out.append(arg);
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, plus one to escape it, so a\"b becomes "a\\\"b".
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so that the closing quote stays unescaped.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
}

}  // namespace

std::string commandLine(const Command& command) {
  std::string out;
  appendQuotedArgument(out, command.program);
  for (const auto& arg : command.args) {
    out.push_back(' ');
    appendQuotedArgument(out, arg);
  }
  return out;
}

}  // namespace wickerlane::windows_commands
