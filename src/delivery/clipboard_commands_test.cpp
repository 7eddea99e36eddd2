/*
 * Pins the exact text of each Windows command: every single-quote character doubled and nothing
 * else touched, the text script with and without the console's UTF-8 statement, the image script
 * with a quoted path, and the browser call.
 */
#include "delivery/clipboard_commands.h"

#include <gtest/gtest.h>

namespace wickerlane::windows_commands {
namespace {

TEST(WindowsCommands, QuotesEverySingleQuoteCharacterAsItself) {
  // Typographic quotes U+2018 to U+201B are doubled as themselves, never turned into ASCII quotes;
  // U+201C and U+2017, just outside that range, stay single.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(C:\Users\a\Downloads\Wickerlane\x.png)", R"(C:\Users\a\Downloads\Wickerlane\x.png)"},
      {R"(D:\it's\a.png)", R"(D:\it''s\a.png)"},
      {"''", "''''"},
      {"a\xe2\x80\x98" "b", "a\xe2\x80\x98\xe2\x80\x98" "b"},   // U+2018
      {"\xe2\x80\x99", "\xe2\x80\x99\xe2\x80\x99"},               // U+2019
      {"\xe2\x80\x9a\xe2\x80\x9b", "\xe2\x80\x9a\xe2\x80\x9a\xe2\x80\x9b\xe2\x80\x9b"},  // U+201A, U+201B
      {"'\xe2\x80\x98", "''\xe2\x80\x98\xe2\x80\x98"},
      {"\xe2\x80\x9c\xe2\x80\x97", "\xe2\x80\x9c\xe2\x80\x97"},   // U+201C and U+2017 stay
      {"$env:x `n \"q\" \xc3\xa9", "$env:x `n \"q\" \xc3\xa9"},
  };
  // The streamed input names the failing case in the test's output.
  for (const auto& [in, out] : cases) EXPECT_EQ(quoteForPowerShellSingleQuotes(in), out) << in;
}

TEST(WindowsCommands, BuildExactlyTheThreeCommands) {
  EXPECT_EQ(copyText().program, "powershell");
  EXPECT_EQ(copyText().args, (std::vector<std::string>{"-NoProfile", "-Command",
                                                       "Set-Clipboard -Value ([Console]::In.ReadToEnd())"}));
  // A child with a console of its own first makes that console read UTF-8.
  EXPECT_EQ(copyText(/*ownConsole=*/true).args,
            (std::vector<std::string>{"-NoProfile", "-Command",
                                      "[Console]::InputEncoding = [System.Text.Encoding]::UTF8; "
                                      "Set-Clipboard -Value ([Console]::In.ReadToEnd())"}));
  // Pins the template's length, so any change to its script fails here as well as in the full text
  // below.
  EXPECT_EQ(kImageScriptTemplate.size(), 179u);
  const Command image = copyImage(R"(D:\it's\a.png)");
  EXPECT_EQ(image.program, "powershell");
  // ASSERT stops the test before args[3] is read when there are fewer arguments.
  ASSERT_EQ(image.args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(image.args.begin(), image.args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-STA", "-Command"}));
  // The path's apostrophe is doubled inside FromFile('...'), and its backslashes stay as they are.
  EXPECT_EQ(image.args[3],
            "Add-Type -AssemblyName System.Windows.Forms; Add-Type -AssemblyName System.Drawing; "
            "$img = [System.Drawing.Image]::FromFile('D:\\it''s\\a.png'); "
            "[System.Windows.Forms.Clipboard]::SetImage($img)");
  const Command browser = openBrowser("http://127.0.0.1:47892");
  EXPECT_EQ(browser.program, "rundll32");
  // The URL is passed on unchanged as one argument of its own.
  EXPECT_EQ(browser.args, (std::vector<std::string>{"url.dll,FileProtocolHandler", "http://127.0.0.1:47892"}));
}

}  // namespace
}  // namespace wickerlane::windows_commands
