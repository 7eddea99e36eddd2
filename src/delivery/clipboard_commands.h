#pragma once

#include <string>
#include <string_view>
#include <vector>

// The Windows desktop commands as pure functions, so that they are tested on
// every platform; the Windows layer only runs what these build.
namespace wickerlane::windows_commands {

struct Command {
  std::string program;             // without a folder; found on the search path
  std::vector<std::string> args;   // each one argument of its own
};

// The image script, with "%s" where the quoted path goes.
inline constexpr std::string_view kImageScriptTemplate =
    "Add-Type -AssemblyName System.Windows.Forms; Add-Type -AssemblyName System.Drawing; "
    "$img = [System.Drawing.Image]::FromFile('%s'); [System.Windows.Forms.Clipboard]::SetImage($img)";

// Doubles every single-quote character (U+0027 and U+2018 to U+201B), each
// as itself, so that the text stands inside a single-quoted PowerShell
// string. Nothing else changes.
std::string quoteForPowerShellSingleQuotes(std::string_view text);

// powershell -NoProfile -Command "Set-Clipboard -Value ([Console]::In.ReadToEnd())";
// the text goes on standard input, which PowerShell decodes by its console's
// input code page. `ownConsole`: for a child that gets a console of its own
// (started by a program without one), whose input code page is the system's
// OEM one; the script then first sets [Console]::InputEncoding to UTF-8.
Command copyText(bool ownConsole = false);

// The statement that makes a child's own console read UTF-8.
inline constexpr std::string_view kUtf8InputStatement = "[Console]::InputEncoding = [System.Text.Encoding]::UTF8; ";

// powershell -NoProfile -STA -Command <image script for path>.
Command copyImage(std::string_view path);

// rundll32 url.dll,FileProtocolHandler <url>.
Command openBrowser(std::string_view url);

}  // namespace wickerlane::windows_commands
