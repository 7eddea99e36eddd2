/*
 * Runs both sets of desktop actions against a launcher and a system desktop that only record what
 * they are asked, so each case checks the exact children (program, arguments, standard input,
 * waited for or not) and the fallbacks. The Windows cases cover PowerShell and rundll32, the
 * system desktop taking over, and the messages that join both failures. The Linux cases cover the
 * order wl-copy, xclip, xsel, no fallback after a failing program, and JPEG pictures offered as
 * PNG.
 */
#include "delivery/clipboard_programs.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace wickerlane {
namespace {

// Records the children it is asked for instead of running them.
class RecordingLauncher final : public platform::ChildLauncher {
 public:
  // One child as it was asked for: `waited` is true for run and false for start. `input` holds
  // only text given as bytes, and `inputIsNull` is true only when no input was given, so a file
  // given as input leaves both unset.
  struct Call {
    bool waited;
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::string> input;  // bytes on standard input, if any
    bool inputIsNull;
  };
  Result<void> run(const platform::ChildSpec& child) override { return record(child, true); }
  Result<void> start(const platform::ChildSpec& child) override { return record(child, false); }
  std::vector<Call> calls;
  bool childFails = false;  // as a child that exits with a non-zero status

 private:
  // Records before failing, so a failed child still shows among the calls. The message uses only
  // the program's file name, so C:/W/powershell gives "powershell exited with status 1", which
  // later cases expect word for word.
  Result<void> record(const platform::ChildSpec& child, bool waited) {
    std::optional<std::string> input;
    if (const auto* bytes = std::get_if<std::string_view>(&child.input)) input = std::string(*bytes);
    calls.push_back({waited, child.program, child.args, input, std::holds_alternative<std::monostate>(child.input)});
    if (childFails) return fail(child.program.filename().string() + " exited with status 1");
    return {};
  }
};

// The system's own desktop, recording what it was asked.
class RecordingSystemDesktop final : public platform::SystemDesktop {
 public:
  // Each copy records its call and then answers by `works` and `held`; open answers with `works`
  // alone.
  Result<void> copyText(std::string_view text) override { return outcome(record("text", std::string(text))); }
  Result<void> copySecretText(std::string_view text) override {
    return outcome(record("secret", std::string(text)));
  }
  Result<void> copyImage(const std::filesystem::path& path) override { return outcome(record("image", path.string())); }
  Result<void> copyImageBytes(std::span<const std::uint8_t> picture, bool isPng) override {
    return outcome(record(isPng ? "png bytes" : "image bytes", std::string(picture.begin(), picture.end())));
  }
  bool open(std::string_view url) override { return record("open", std::string(url)); }
  std::vector<std::pair<std::string, std::string>> calls;
  bool works = true;
  // How it fails: as a clipboard that another program holds, or else as one
  // that refused the item.
  bool held = false;

 private:
  bool record(std::string what, std::string arg) {
    calls.emplace_back(std::move(what), std::move(arg));
    return works;
  }
  // A held clipboard fails with kind refused, the kind to which the actions add ": send it again";
  // any other failure has no such kind.
  Result<void> outcome(bool worked) const {
    if (worked) return {};
    if (held) return fail(ErrorKind::refused, "another program (KeePass.exe) held the clipboard");
    return fail("the Windows clipboard refused the item");
  }
};

// Each case runs text, image and browser on fresh recorders. The system desktop must be asked only
// when PowerShell or rundll32 is missing or failed, and the result fails only when both ways fail.
TEST(WindowsDesktopActions, TheSystemsOwnDesktopTakesWhatPowerShellAndRundll32CouldNotDo) {
  struct Case {
    const char* what;
    bool found, childFails, directWorks;
    bool expectDirect, expectResult;
  };
  const Case cases[] = {
      {"PowerShell and rundll32 do it", true, false, true, false, true},
      {"they are missing", false, false, true, true, true},
      {"they fail (a policy blocks Add-Type)", true, true, true, true, true},
      {"both ways fail", true, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLauncher launcher;
    launcher.childFails = c.childFails;
    RecordingSystemDesktop direct;
    direct.works = c.directWorks;
    auto actions = makeWindowsDesktopActions(
        [&](std::string_view name) -> std::optional<std::filesystem::path> {
          // When nothing is found, every action goes straight to the system desktop and the
          // launcher is never asked.
          if (!c.found) return std::nullopt;
          return std::filesystem::path("C:/Windows/System32") / (std::string(name) + ".exe");
        },
        launcher, false, &direct);
    EXPECT_EQ(actions->copyTextWindows("Gr\xc3\xbc\xc3\x9f" "e\r\n").has_value(), c.expectResult);
    EXPECT_EQ(actions->copyImageWindows("C:/d/p.png").has_value(), c.expectResult);
    // openBrowser succeeds when rundll32 starts or the system opens the URL, so it is false only
    // with a failing start and a failing system desktop, as in the last case.
    EXPECT_EQ(actions->openBrowser("http://127.0.0.1:47892"), c.expectResult || !c.childFails);
    using Calls = std::vector<std::pair<std::string, std::string>>;
    if (c.expectDirect) {
      // A failed start of rundll32 is what the launcher says; a child that
      // started is not waited for, so it cannot fail afterwards.
      Calls expected{{"text", "Gr\xc3\xbc\xc3\x9f" "e\r\n"}, {"image", "C:/d/p.png"}};
      // In each case that reaches the system desktop, rundll32 was missing or failed to start, so
      // open follows text and image in that order.
      if (c.childFails || !c.found) expected.emplace_back("open", "http://127.0.0.1:47892");
      EXPECT_EQ(direct.calls, expected);
    } else {
      EXPECT_EQ(direct.calls, Calls{});
    }
  }
}

TEST(WindowsDesktopActions, ACodeGoesToTheSystemsOwnClipboardFirstMarkedAsSecret) {
  // Every program is found in a folder and without ".exe", so failure messages name a plain
  // "powershell".
  auto find = [](std::string_view name) { return std::optional(std::filesystem::path("C:/W") / std::string(name)); };
  RecordingLauncher launcher;
  RecordingSystemDesktop direct;
  // The system clipboard takes the code marked as secret, so no child is started.
  EXPECT_TRUE(makeWindowsDesktopActions(find, launcher, false, &direct)->copySecretText("493817"));
  EXPECT_EQ(direct.calls, (std::vector<std::pair<std::string, std::string>>{{"secret", "493817"}}));
  EXPECT_TRUE(launcher.calls.empty());  // Set-Clipboard cannot mark it
  // Only where the system's clipboard refuses it, PowerShell; its failure
  // then says both.
  direct.works = false;
  // Each call builds new actions on the same recorders, so launcher.calls keeps counting across
  // them.
  EXPECT_TRUE(makeWindowsDesktopActions(find, launcher, false, &direct)->copySecretText("493817"));
  ASSERT_EQ(launcher.calls.size(), 1u);
  // The code reaches PowerShell on standard input, never as an argument.
  EXPECT_EQ(launcher.calls[0].input, "493817");
  launcher.childFails = true;
  const auto both = makeWindowsDesktopActions(find, launcher, false, &direct)->copySecretText("493817");
  ASSERT_FALSE(both);
  // Neither failure has kind refused, so the message joins PowerShell's failure and then the
  // clipboard's with ", and ".
  EXPECT_EQ(both.error().message, "powershell exited with status 1, and the Windows clipboard refused the item");
}

TEST(WindowsDesktopActions, AFailedCopySaysWhyInWordsAUserCanActOn) {
  RecordingLauncher launcher;
  RecordingSystemDesktop direct;
  direct.works = false;
  auto missing = [](std::string_view) { return std::optional<std::filesystem::path>(); };
  // No PowerShell, and a clipboard that another program holds: that first,
  // and that sending again helps.
  direct.held = true;
  // The missing PowerShell gives notFound and the held clipboard gives refused. Refused puts the
  // clipboard's message first, then the hint, then PowerShell's message in parentheses.
  auto held = makeWindowsDesktopActions(missing, launcher, false, &direct)->copyTextWindows("x");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message,
            "another program (KeePass.exe) held the clipboard: send it again (Windows PowerShell was not found)");
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
  // copyImageBytes asks only the system clipboard, so its refusal carries the hint but no
  // PowerShell part.
  EXPECT_EQ(makeWindowsDesktopActions(missing, launcher, false, &direct)->copyImageBytes(png, "image/png").error().message,
            "another program (KeePass.exe) held the clipboard: send it again");
  // PowerShell that failed with its status, and a clipboard that refused.
  direct.held = false;
  launcher.childFails = true;
  auto find = [](std::string_view name) { return std::optional(std::filesystem::path("C:/W") / std::string(name)); };
  // The launcher's failure names powershell by its file name, followed by the clipboard's plain
  // refusal.
  EXPECT_EQ(makeWindowsDesktopActions(find, launcher, false, &direct)->copyImageWindows("C:/d/p.png").error().message,
            "powershell exited with status 1, and the Windows clipboard refused the item");
}

TEST(WindowsDesktopActions, APictureWithoutAFileGoesToTheSystemsOwnClipboard) {
  RecordingLauncher launcher;
  RecordingSystemDesktop direct;
  auto find = [](std::string_view name) { return std::optional(std::filesystem::path("C:/W") / std::string(name)); };
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
  // The MIME type sets the isPng flag: image/png records "png bytes", anything else "image bytes".
  EXPECT_TRUE(makeWindowsDesktopActions(find, launcher, false, &direct)->copyImageBytes(png, "image/png"));
  EXPECT_TRUE(makeWindowsDesktopActions(find, launcher, false, &direct)->copyImageBytes(png, "image/jpeg"));
  EXPECT_EQ(direct.calls, (std::vector<std::pair<std::string, std::string>>{{"png bytes", "\x89PNG"},
                                                                            {"image bytes", "\x89PNG"}}));
  EXPECT_TRUE(launcher.calls.empty());  // PowerShell's script reads only files
  direct.works = false;
  EXPECT_FALSE(makeWindowsDesktopActions(find, launcher, false, &direct)->copyImageBytes(png, "image/png"));
  // Without a system desktop a picture held in memory has nowhere to go.
  EXPECT_FALSE(makeWindowsDesktopActions(find, launcher)->copyImageBytes(png, "image/png"));
}

TEST(WindowsDesktopActions, RunPowerShellAndRundll32ExactlyAsGiven) {
  RecordingLauncher launcher;
  std::vector<std::string> asked;
  auto actions = makeWindowsDesktopActions(
      [&](std::string_view name) -> std::optional<std::filesystem::path> {
        // Each lookup is recorded: one bare name per action, in the order the actions ran.
        asked.emplace_back(name);
        return std::filesystem::path("C:/Windows/System32") / (std::string(name) + ".exe");
      },
      launcher);

  // CR LF, a tab, both quote kinds, $(x) and é must all reach PowerShell unchanged, which standard
  // input allows.
  const std::string text = "line one\r\nline\ttwo \"q\" 'q' $(x) \xc3\xa9";
  EXPECT_TRUE(actions->copyTextWindows(text));
  EXPECT_TRUE(actions->copyImageWindows(std::filesystem::path(u8"C:/Users/Jörg/Downloads/Wickerlane/it's.png")));
  EXPECT_TRUE(actions->openBrowser("http://127.0.0.1:47892"));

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
  // The image script reads its file itself, so the child gets no standard input at all.
  EXPECT_TRUE(image.inputIsNull);
  ASSERT_EQ(image.args.size(), 4u);
  EXPECT_EQ(image.args[1], "-STA");
  // The path stays UTF-8 (ö as C3 B6), and its apostrophe is doubled inside FromFile.
  EXPECT_NE(image.args[3].find("::FromFile('C:/Users/J\xc3\xb6rg/Downloads/Wickerlane/it''s.png');"),
            std::string::npos)
      << image.args[3];

  const auto& browser = launcher.calls[2];
  // The browser is started and not waited for.
  EXPECT_FALSE(browser.waited);
  EXPECT_EQ(browser.args, (std::vector<std::string>{"url.dll,FileProtocolHandler", "http://127.0.0.1:47892"}));
}

TEST(WindowsDesktopActions, FailWithoutTheirProgramsOrWhenTheChildFails) {
  RecordingLauncher launcher;
  // No lookup succeeds and no system desktop is given, so every action fails without a child.
  auto missing = makeWindowsDesktopActions([](std::string_view) { return std::nullopt; }, launcher);
  EXPECT_FALSE(missing->copyTextWindows("x"));
  EXPECT_FALSE(missing->copyImageWindows("C:/a.png"));
  EXPECT_FALSE(missing->openBrowser("http://127.0.0.1:47892"));
  EXPECT_TRUE(launcher.calls.empty());

  auto present = makeWindowsDesktopActions(
      [](std::string_view name) { return std::optional(std::filesystem::path("C:/W") / std::string(name)); }, launcher);
  launcher.childFails = true;
  EXPECT_FALSE(present->copyTextWindows("x"));
  EXPECT_FALSE(present->copyImageWindows("C:/a.png"));
  // Two waited children for the two copies; with no system desktop, their failures are the
  // answers.
  EXPECT_EQ(launcher.calls.size(), 2u);
}

TEST(LinuxDesktopActions, AFailingClipboardProgramIsTheAnswerWithoutFallingBackAndSaysWhy) {
  RecordingLauncher launcher;
  // No environment variable is set, so there is no Wayland session, and xclip, looked up before
  // xsel, takes everything.
  auto actions = makeLinuxDesktopActions(
      [](std::string_view) { return std::nullopt; },
      [](std::string_view name) { return std::optional(std::filesystem::path("/usr/bin") / std::string(name)); },
      launcher);
  EXPECT_TRUE(actions->copyTextWindows("x"));
  launcher.childFails = true;
  const auto text = actions->copyTextWindows("x");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "xclip exited with status 1");
  // The PNG file goes to xclip too and fails likewise. xsel is never tried, since the program that
  // failed may have set the clipboard after all.
  EXPECT_FALSE(actions->copyImageWindows("/a.png"));
  ASSERT_EQ(launcher.calls.size(), 3u);
  // All three calls, the successful one included, went to xclip.
  for (const auto& call : launcher.calls) EXPECT_EQ(call.program, "/usr/bin/xclip");

  auto none = makeLinuxDesktopActions([](std::string_view) { return std::nullopt; },
                                      [](std::string_view) { return std::nullopt; }, launcher);
  // The two messages differ: picture copies never try xsel, so their message leaves it out.
  const auto noText = none->copyTextWindows("x");
  const auto noImage = none->copyImageWindows("/a.png");
  ASSERT_FALSE(noText);
  ASSERT_FALSE(noImage);
  EXPECT_EQ(noText.error().kind, ErrorKind::notFound);
  EXPECT_EQ(noText.error().message, "no clipboard program found: install xclip, xsel or wl-clipboard");
  EXPECT_EQ(noImage.error().message, "no clipboard program for pictures found: install xclip or wl-clipboard");
  // Without xdg-open the browser cannot start.
  EXPECT_FALSE(none->openBrowser("http://127.0.0.1:47892"));
}

TEST(LinuxDesktopActions, AJpegGoesOnTheClipboardAsPngAndAPictureWithoutAFileFromMemory) {
  test::TempDir folder;
  const auto jpeg = folder / "p.jpg";
  test::writeFile(jpeg, "\xff\xd8jpeg");
  RecordingLauncher launcher;
  std::vector<std::string> encoded;
  auto toPng = [&](std::span<const std::uint8_t> bytes) -> Result<std::string> {
    encoded.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (encoded.back().starts_with("broken")) return fail(ErrorKind::invalid, "not a JPEG");
    return "\x89PNG of " + encoded.back();
  };
  for (const bool wayland : {false, true}) {
    SCOPED_TRACE(wayland ? "Wayland" : "X11");
    launcher.calls.clear();
    encoded.clear();
    auto actions = makeLinuxDesktopActions(
        [wayland](const std::string& name) -> std::optional<std::string> {
          if (wayland && name == "WAYLAND_DISPLAY") return "wayland-0";
          return std::nullopt;
        },
        [](std::string_view name) { return std::optional(std::filesystem::path("/usr/bin") / std::string(name)); },
        launcher, toPng);
    const std::vector<std::string> typeArgs =
        wayland ? std::vector<std::string>{"--type", "image/png"}
                : std::vector<std::string>{"-selection", "clipboard", "-t", "image/png"};
    // The six children that follow are, in order: the saved JPEG read back and encoded, the
    // unsaved JPEG encoded, the broken one, the PNG bytes, the PNG file, and the JPEG whose
    // content was at hand.
    EXPECT_TRUE(actions->copyImageWindows(jpeg));
    const std::uint8_t unsaved[] = {0xff, 0xd8, 'm'};
    EXPECT_TRUE(actions->copyImageBytes(unsaved, "image/jpeg"));
    const std::uint8_t broken[] = {'b', 'r', 'o', 'k', 'e', 'n'};
    // The encoder fails here, so the original bytes go out typed image/jpeg.
    EXPECT_TRUE(actions->copyImageBytes(broken, "image/jpeg"));
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
    EXPECT_TRUE(actions->copyImageBytes(png, "image/png"));
    // A PNG file is given as it is.
    EXPECT_TRUE(actions->copyImageWindows(folder.path() / "q.png"));
    // A saved JPEG whose bytes are at hand is encoded from them: its file is
    // not read again (here there is none).
    const std::uint8_t held[] = {0xff, 0xd8, 'h'};
    EXPECT_TRUE(actions->copyImageFile(folder.path() / "absent.jpg", held));

    // Four encodings: the PNG bytes and the PNG file never reach the encoder.
    EXPECT_EQ(encoded, (std::vector<std::string>{"\xff\xd8jpeg", "\xff\xd8m", "broken", "\xff\xd8h"}));
    ASSERT_EQ(launcher.calls.size(), 6u);
    EXPECT_EQ(launcher.calls[5].input, "\x89PNG of \xff\xd8h");
    EXPECT_EQ(launcher.calls[0].args, typeArgs);
    EXPECT_EQ(launcher.calls[0].input, "\x89PNG of \xff\xd8jpeg");
    EXPECT_EQ(launcher.calls[1].input, "\x89PNG of \xff\xd8m");
    auto jpegArgs = typeArgs;
    jpegArgs.back() = "image/jpeg";
    EXPECT_EQ(launcher.calls[2].args, jpegArgs);  // not decodable: offered as what it is
    EXPECT_EQ(launcher.calls[2].input, "broken");
    EXPECT_EQ(launcher.calls[3].args, typeArgs);
    EXPECT_EQ(launcher.calls[3].input, std::string("\x89PNG", 4));
    // Only xclip takes the file as an argument; wl-copy gets it as input, which the recorder keeps
    // as neither text nor null.
    if (!wayland) {
      EXPECT_EQ(launcher.calls[4].args, (std::vector<std::string>{"-selection", "clipboard", "-t", "image/png", "-i",
                                                                  (folder.path() / "q.png").string()}));
    }
  }

  // Without a clipboard program nothing is decoded or read.
  encoded.clear();
  auto none = makeLinuxDesktopActions([](const std::string&) { return std::optional<std::string>(); },
                                      [](std::string_view) { return std::optional<std::filesystem::path>(); },
                                      launcher, toPng);
  const std::uint8_t held[] = {0xff, 0xd8, 'h'};
  // With no clipboard program found, no JPEG is offered as PNG, so all three copies fail with kind
  // notFound at the lookup.
  EXPECT_EQ(none->copyImageFile(jpeg, held).error().kind, ErrorKind::notFound);
  EXPECT_EQ(none->copyImageWindows(jpeg).error().kind, ErrorKind::notFound);
  EXPECT_EQ(none->copyImageBytes(held, "image/jpeg").error().kind, ErrorKind::notFound);
  EXPECT_TRUE(encoded.empty());
}

}  // namespace
}  // namespace wickerlane
