/*
 * Tests the Windows desktop actions against RecordingLauncher, which keeps each ChildSpec it is
 * given and reports success without running anything. One test checks which programs are looked
 * up, whether each is waited for, and the exact arguments and standard input. The other checks
 * that nothing is launched when no program can be found.
 */
#include "delivery/desktop_programs.h"

#include <gtest/gtest.h>

namespace wickerlane {
namespace {

// Records the children it is asked for instead of running them.
class RecordingLauncher final : public platform::ChildLauncher {
 public:
  struct Call {
    // This is true for `run`, false for `start`.
    bool waited;
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::string> input;  // bytes on standard input, if any
    // This is true when the spec carried no input at all. It separates "no input" from an empty
    // string, and from a path input, which leaves both fields unset.
    bool inputIsNull;
  };
  Result<void> run(const platform::ChildSpec& child) override { return record(child, true); }
  Result<void> start(const platform::ChildSpec& child) override { return record(child, false); }
  std::vector<Call> calls;

 private:
  Result<void> record(const platform::ChildSpec& child, bool waited) {
    std::optional<std::string> input;
    // Only string input is copied, so a file given as input leaves `input` empty.
    if (const auto* bytes = std::get_if<std::string_view>(&child.input)) input = std::string(*bytes);
    calls.push_back({waited, child.program, child.args, input, std::holds_alternative<std::monostate>(child.input)});
    // Every launch reports success, so no fallback is ever reached.
    return {};
  }
};

TEST(WindowsDesktopActions, RunPowerShellAndRundll32ExactlyAsGiven) {
  RecordingLauncher launcher;
  std::vector<std::string> asked;
  // The finder records each name asked for and claims every program lies in System32 as name.exe.
  auto actions = makeWindowsDesktopActions(
      [&](std::string_view name) -> std::optional<std::filesystem::path> {
        asked.emplace_back(name);
        return std::filesystem::path("C:/Windows/System32") / (std::string(name) + ".exe");
      },
      launcher);

  // The text has CRLF, a tab, both quote kinds, a shell-like $(x) and non-ASCII UTF-8. Because it
  // travels on standard input, it must arrive byte for byte.
  const std::string text = "line one\r\nline\ttwo \"q\" 'q' $(x) \xc3\xa9";
  actions->copyTextWindows(text);
  // The path holds a non-ASCII letter and an apostrophe. The check below expects the apostrophe
  // doubled inside PowerShell's single-quoted string.
  actions->copyImageWindows(std::filesystem::path(u8"C:/Users/Jörg/Downloads/Wickerlane/it's.png"));
  actions->openBrowser("http://127.0.0.1:47892");

  // Copying a picture also uses PowerShell, and the browser uses rundll32.
  EXPECT_EQ(asked, (std::vector<std::string>{"powershell", "powershell", "rundll32"}));
  ASSERT_EQ(launcher.calls.size(), 3u);
  const auto& copy = launcher.calls[0];
  EXPECT_TRUE(copy.waited);
  EXPECT_EQ(copy.program, std::filesystem::path("C:/Windows/System32/powershell.exe"));
  EXPECT_EQ(copy.args, (std::vector<std::string>{"-NoProfile", "-Command",
                                                 "Set-Clipboard -Value ([Console]::In.ReadToEnd())"}));
  EXPECT_EQ(copy.input, text);

  const auto& image = launcher.calls[1];
  EXPECT_TRUE(image.waited);
  EXPECT_TRUE(image.inputIsNull);
  ASSERT_EQ(image.args.size(), 4u);
  EXPECT_EQ(image.args[1], "-STA");
  EXPECT_NE(image.args[3].find("::FromFile('C:/Users/J\xc3\xb6rg/Downloads/Wickerlane/it''s.png');"),
            std::string::npos)
      << image.args[3];

  const auto& browser = launcher.calls[2];
  EXPECT_FALSE(browser.waited);
  // rundll32 gets url.dll's FileProtocolHandler and the URL as separate arguments.
  EXPECT_EQ(browser.args, (std::vector<std::string>{"url.dll,FileProtocolHandler", "http://127.0.0.1:47892"}));
}

TEST(WindowsDesktopActions, DoNothingWithoutTheirPrograms) {
  RecordingLauncher launcher;
  // No program is ever found.
  auto actions = makeWindowsDesktopActions([](std::string_view) { return std::nullopt; }, launcher);
  actions->copyTextWindows("x");
  actions->copyImageWindows("C:/a.png");
  actions->openBrowser("http://127.0.0.1:47892");
  EXPECT_TRUE(launcher.calls.empty());
}

}  // namespace
}  // namespace wickerlane
