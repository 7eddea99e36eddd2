/*
 * Builds the PowerShell and rundll32 command lines as a bare program name and separate arguments,
 * quoting a file path for a single-quoted PowerShell string; nothing here runs a child.
 */
#include "delivery/clipboard_commands.h"

namespace wickerlane::windows_commands {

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
      out.append(text.substr(i, 3));
      out.append(text.substr(i, 3));
      // The test i + 2 < size makes sure all three bytes exist. The character is written twice,
      // and adding 2 here plus the loop's step moves past its three bytes.
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

Command copyText(bool ownConsole) {
  std::string script = ownConsole ? std::string(kUtf8InputStatement) : std::string();
  script += "Set-Clipboard -Value ([Console]::In.ReadToEnd())";
  return {"powershell", {"-NoProfile", "-Command", std::move(script)}};
}

Command copyImage(std::string_view path) {
  std::string script(kImageScriptTemplate);
  // The template holds one "%s", which the quoted path replaces.
  script.replace(script.find("%s"), 2, quoteForPowerShellSingleQuotes(path));
  return {"powershell", {"-NoProfile", "-STA", "-Command", std::move(script)}};
}

Command openBrowser(std::string_view url) {
  return {"rundll32", {"url.dll,FileProtocolHandler", std::string(url)}};
}

}  // namespace wickerlane::windows_commands
