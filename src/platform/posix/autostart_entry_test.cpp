/*
 * Checks the autostart entry against the programs that read it. Each entry is written into a
 * temporary folder. A python3 child then reads it through GLib's desktop entry and shell word
 * parsing, and /usr/bin/desktop-file-validate checks it. A table of entry texts then fixes which
 * entries start. The test needs both of those programs at those paths.
 */
#include "platform/posix/autostart_entry.h"

#include <gtest/gtest.h>

#include "tests/sealing.h"
#include "tests/test_support.h"

namespace wickerlane::platform {
namespace {

using wickerlane::test::TempDir;
using wickerlane::test::writeFile;

// The entry as GLib, which launches autostart entries on GNOME and others,
// reads it: its Exec line's words, with "%%" as a percent.
std::string launchedWords(const std::filesystem::path& entry) {
  // The script prints each word on its own line, so the expected text has a line feed after every
  // word, the last included.
  return wickerlane::test::runCapturing(
      {"/usr/bin/python3", "-c",
       "import sys, gi\n"
       "gi.require_version('Gio', '2.0')\n"
       "from gi.repository import Gio, GLib\n"
       "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
       "ok, words = GLib.shell_parse_argv(info.get_commandline().replace('%%', '%'))\n"
       "print('\\n'.join(words))\n",
       entry.string()});
}

TEST(AutostartEntry, ItsExecLineStartsThisVeryProgramWhateverItsPathHolds) {
  TempDir folder;
  // The third path holds every character the quoting loop escapes (quote, backquote, dollar,
  // backslash, percent) plus an apostrophe. The second holds non-ASCII letters and spaces, which
  // must pass through as they are.
  for (const std::string path : {"/usr/bin/wickerlane", "/home/Jörg Å/my apps/wickerlane",
                                 "/opt/it's \"quoted\"/$HOME/`id`/back\\slash/100%/wickerlane"}) {
    const auto text = autostartEntryText(path);
    ASSERT_TRUE(text) << path;
    writeFile(folder / "wickerlane.desktop", *text);
    // The words must be env, the two settings, then the path byte for byte, so both layers of
    // escaping are undone exactly.
    EXPECT_EQ(launchedWords(folder / "wickerlane.desktop"),
              "env\nWICKERLANE_OPEN_PAGE=new-pair\nWICKERLANE_LINES=brief\n" + path + "\n");
    // The validator's output must be empty, so any message it prints about the entry fails the
    // check, with the path shown.
    EXPECT_EQ(wickerlane::test::runCapturing(
                  {"/usr/bin/desktop-file-validate", (folder / "wickerlane.desktop").string()}),
              "")
        << path;
    EXPECT_TRUE(autostartEntryStarts(*text));
  }
  // No Exec line holds a line feed.
  EXPECT_FALSE(autostartEntryText("/tmp/a\nExec=/bin/evil"));
  // A tab is below 0x20 too, so it is refused like the line feed.
  EXPECT_FALSE(autostartEntryText("/tmp/tab\there"));
}

TEST(AutostartEntry, AnEntryHiddenOrSwitchedOffDoesNotStart) {
  const struct {
    const char* text;
    bool starts;
  } cases[] = {
      {"[Desktop Entry]\nExec=wickerlane\n", true},
      {"[Desktop Entry]\nExec=wickerlane\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=wickerlane\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=wickerlane\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=wickerlane\nX-GNOME-Autostart-enabled=false\n", false},
      // Another group's keys are not the entry's.
      {"[Desktop Entry]\nExec=wickerlane\n[Desktop Action quit]\nHidden=true\n", true},
  };
  // The last case shows that a group header resets the main-group state, so keys after it are
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(autostartEntryStarts(c.text), c.starts) << c.text;
}

}  // namespace
}  // namespace wickerlane::platform
