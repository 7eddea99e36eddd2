// The Linux desktop actions through real children: stub programs that record
// their arguments, input and descriptors, and the real clipboard of an Xvfb
// server through xclip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "app/clipboard_choice.h"
#include "tests/child_process.h"
#include "platform/process.h"
#include "tests/sealing.h"
#include "tests/test_support.h"
#include "tests/xvfb.h"
#include "tests/concurrent_test.h"

namespace wickerlane {
namespace {

using test::fakeEnvironment;
using test::nulTerminated;
using test::readFile;
using test::runCapturing;
using test::TempDir;
using test::writeFile;

// A stub that writes its arguments (each followed by NUL), its standard
// input, where its standard output goes and its open descriptors into the
// record folder.
void makeStub(const std::filesystem::path& bin, const std::string& name, const std::filesystem::path& record,
              const std::string& delaySeconds = "0") {
  const std::string out = (record / name).string();
  writeFile(bin / name, "#!/usr/bin/python3\n"
                        "import os, sys, time\n"
                        "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
                        "stdout = os.readlink('/proc/self/fd/1')\n"
                        "data = sys.stdin.buffer.read()\n"
                        "time.sleep(" + delaySeconds + ")\n"
                        "out = '" + out + "'\n"
                        "open(out + '.args', 'wb').write(b''.join(a.encode() + b'\\0' for a in sys.argv[1:]))\n"
                        "open(out + '.stdout', 'w').write(stdout)\n"
                        "open(out + '.fds', 'w').write(' '.join(map(str, fds)))\n"
                        "open(out + '.stdin', 'wb').write(data)\n");
  ::chmod((bin / name).c_str(), 0755);
}

class LinuxDesktop : public ::testing::Test {
 protected:
  LinuxDesktop() {
    std::signal(SIGPIPE, SIG_IGN);  // as the program does at start
    std::filesystem::create_directories(record.path());
  }
  std::unique_ptr<DesktopActions> actions(std::map<std::string, std::string> env) {
    return makePlatformDesktopActions(fakeEnvironment(std::move(env)), *launcher);
  }
  std::string recorded(const std::string& file) {
    return std::filesystem::exists(record / file) ? readFile(record / file) : "<none>";
  }
  TempDir bin, record;
  std::unique_ptr<platform::ChildLauncher> launcher = platform::makeChildLauncher();
};

TEST_F(LinuxDesktop, ChoosesTheClipboardProgramAndPassesEachArgumentWhole) {
  for (const char* name : {"xclip", "xsel", "wl-copy"}) makeStub(bin.path(), name, record.path());
  const std::string path = "relative-dir:" + bin.path().string();
  const std::string text = "line one\nline\ttwo \"q\" 'q' $(rm -rf /) \xc3\xa9\xf0\x9f\x98\x80";

  EXPECT_TRUE(actions({{"PATH", path}})->copyTextWindows(text));
  EXPECT_EQ(recorded("xclip.args"), nulTerminated({"-selection", "clipboard"}));
  EXPECT_EQ(recorded("xclip.stdin"), text);
  EXPECT_EQ(recorded("xclip.stdout"), "/dev/null");
  // Only the standard descriptors (and the one that lists them).
  EXPECT_EQ(recorded("xclip.fds"), "0 1 2 3");

  EXPECT_TRUE(actions({{"PATH", path}, {"WAYLAND_DISPLAY", "wayland-0"}})->copyTextWindows(""));
  EXPECT_EQ(recorded("wl-copy.args"), "");
  EXPECT_EQ(recorded("wl-copy.stdin"), "");

  const auto picture = bin / "it's a picture.png";
  writeFile(picture, "PNGDATA");
  EXPECT_TRUE(actions({{"PATH", path}})->copyImageWindows(picture));
  EXPECT_EQ(recorded("xclip.args"), nulTerminated({"-selection", "clipboard", "-t", "image/png", "-i", picture.string()}));
  EXPECT_EQ(recorded("xclip.stdin"), "");

  writeFile(bin / "x.jpg", "JPEGDATA");
  EXPECT_TRUE(actions({{"PATH", path}, {"WAYLAND_DISPLAY", "w"}})->copyImageWindows(bin / "x.jpg"));
  EXPECT_EQ(recorded("wl-copy.args"), nulTerminated({"--type", "image/jpeg"}));
  EXPECT_EQ(recorded("wl-copy.stdin"), "JPEGDATA");

  std::filesystem::remove(bin / "xclip");
  EXPECT_TRUE(actions({{"PATH", path}})->copyTextWindows("via xsel"));
  EXPECT_EQ(recorded("xsel.args"), nulTerminated({"--clipboard", "--input"}));
  EXPECT_EQ(recorded("xsel.stdin"), "via xsel");
}

TEST_F(LinuxDesktop, MissingOrRelativeProgramsDoNothingAndFail) {
  TempDir cwdBin;
  makeStub(cwdBin.path(), "xclip", record.path());
  // Only a relative entry leads to xclip: it must not run.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(cwdBin.path());
  EXPECT_FALSE(actions({{"PATH", "."}})->copyTextWindows("x"));
  EXPECT_FALSE(actions({{"PATH", ""}})->copyImageWindows("/nonexistent.png"));
  EXPECT_FALSE(actions({})->openBrowser("http://127.0.0.1:47892"));
  std::filesystem::current_path(previous);
  EXPECT_EQ(recorded("xclip.args"), "<none>");
}

TEST_F(LinuxDesktop, ChildrenThatFailAreFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"exit 3", "a non-zero status"},
      {"kill -TERM $$", "a signal"},
      {"exec 0<&-; sleep 0.2; exit 0", "closed its input unread, then succeeded"},
  };
  for (const auto& [script, what] : cases) {
    writeFile(bin / "xclip", std::string("#!/bin/sh\n") + script + "\n");
    ::chmod((bin / "xclip").c_str(), 0755);
    const bool expected = std::string_view(what).ends_with("succeeded");
    EXPECT_EQ(actions({{"PATH", bin.path().string()}})->copyTextWindows("x").has_value(), expected) << what;
  }
}

TEST_F(LinuxDesktop, AChildThatExitsWithoutReadingCannotEndTheProgram) {
  writeFile(bin / "xclip", "#!/bin/sh\nexit 0\n");
  ::chmod((bin / "xclip").c_str(), 0755);
  const std::string big(8 << 20, 'z');  // far beyond a pipe's buffer: the write meets a closed pipe
  auto desktop = actions({{"PATH", bin.path().string()}});
  // In a process of its own with SIGPIPE as a new process has it, set up as
  // the program sets itself up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        platform::prepareProcess();
        (void)desktop->copyTextWindows(big);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

CONCURRENT_TEST_F(LinuxDesktop, OpensTheBrowserWithoutWaitingAndReapsIt) {
  makeStub(bin.path(), "xdg-open", record.path(), "0.3");
  const auto before = std::chrono::steady_clock::now();
  actions({{"PATH", bin.path().string()}})->openBrowser("http://127.0.0.1:47892");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
  launcher.reset();  // joins the reaper: the child has been waited for
  EXPECT_EQ(recorded("xdg-open.args"), nulTerminated({"http://127.0.0.1:47892"}));
}

CONCURRENT_TEST_F(LinuxDesktop, PagesOpenedFromSeveralTasksAtOnceAreReapedAsTheyEndWithNoTaskKeptForEach) {
  makeStub(bin.path(), "xdg-open", record.path(), "0.5");  // still running when the tasks are counted
  auto desktop = actions({{"PATH", bin.path().string()}});
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  (void)desktop->openBrowser("http://127.0.0.1:47892");  // the reaper's task, made once
  const auto before = threads();
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(desktop->openBrowser("http://127.0.0.1:47892"));
      });
    }
  }
  EXPECT_EQ(threads(), before);
  int zombies = -1;
  for (int i = 0; i < 200 && zombies != 0; ++i) {
    zombies = test::zombieChildren(::getpid());
    if (zombies != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(zombies, 0);
}

TEST_F(LinuxDesktop, AClipboardProgramThatNeverEndsIsStoppedAtTheLimitAndTheNextItemIsCopied) {
  launcher = platform::makeChildLauncher(std::chrono::milliseconds(300));
  // Hangs the first time (reading nothing, so that a large text finds its
  // pipe full), records its input after.
  const auto marker = record / "hung-once";
  writeFile(bin / "xclip", "#!/bin/sh\nif [ -e " + marker.string() + " ]; then exec /bin/cat > " +
                               (record / "xclip.stdin").string() + "; fi\n: > " + marker.string() +
                               "\nexec /bin/sleep 1000\n");
  ::chmod((bin / "xclip").c_str(), 0755);
  auto desktop = actions({{"PATH", bin.path().string()}});
  const std::string big(4 << 20, 'h');
  const auto started = std::chrono::steady_clock::now();
  const auto copied = desktop->copyTextWindows(big);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, ErrorKind::timedOut);
  EXPECT_EQ(copied.error().message, "xclip did not end within 300 ms and was stopped");
  EXPECT_TRUE(desktop->copyTextWindows("the next one"));
  EXPECT_EQ(recorded("xclip.stdin"), "the next one");
  EXPECT_EQ(test::zombieChildren(::getpid()), 0);
}

TEST_F(LinuxDesktop, PutsTextAndPicturesOnARealClipboard) {
  // A limit far below the test's own: xclip ends its first process as soon
  // as it has the item and serves the clipboard from a second, which is not
  // waited for, so the limit never cuts a copy that works.
  launcher = platform::makeChildLauncher(std::chrono::seconds(2));
  test::Xvfb x;
  if (!x.running()) GTEST_SKIP() << "Xvfb could not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  auto desktop = actions({{"PATH", "/usr/bin:/bin"}, {"DISPLAY", x.display()}});

  const std::string text = "tab\there\nnew line \"double\" 'single' caf\xc3\xa9 \xe2\x82\xac";
  ASSERT_TRUE(desktop->copyTextWindows(text));
  EXPECT_EQ(runCapturing({"/usr/bin/xclip", "-selection", "clipboard", "-o"}), text);

  // A tiny valid PNG and some JPEG-marked bytes, byte for byte.
  const Bytes pngBytes = decodeBase64(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==").value();
  const std::string png(pngBytes.begin(), pngBytes.end());
  const std::string jpeg = "\xff\xd8\xff\xe0" + std::string(300, '\x42') + "\xff\xd9";
  TempDir pictures;
  writeFile(pictures / "a.png", png);
  writeFile(pictures / "b.jpg", jpeg);
  ASSERT_TRUE(desktop->copyImageWindows(pictures / "a.png"));
  EXPECT_EQ(runCapturing({"/usr/bin/xclip", "-selection", "clipboard", "-t", "image/png", "-o"}), png);
  // Bytes that only look like a JPEG go as what they claim to be.
  ASSERT_TRUE(desktop->copyImageWindows(pictures / "b.jpg"));
  EXPECT_EQ(runCapturing({"/usr/bin/xclip", "-selection", "clipboard", "-t", "image/jpeg", "-o"}), jpeg);

  // A real JPEG (netpbm's, 40 x 30) is offered as a PNG of the same picture,
  // and the file stays the JPEG.
  const auto photo = pictures / "c.jpg";
  ASSERT_EQ(runCapturing({"/bin/sh", "-c", "/usr/bin/ppmmake rgb:20/80/c0 40 30 | /usr/bin/pnmtojpeg > " + photo.string() +
                                                " && echo made"}),
            "made\n");
  const std::string photoBytes = readFile(photo);
  ASSERT_TRUE(desktop->copyImageWindows(photo));
  EXPECT_EQ(runCapturing({"/usr/bin/xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}), "TARGETS\nimage/png\n");
  const std::string pasted = runCapturing({"/usr/bin/xclip", "-selection", "clipboard", "-t", "image/png", "-o"});
  ASSERT_TRUE(pasted.starts_with("\x89PNG\r\n\x1a\n")) << pasted.substr(0, 16);
  // IHDR: width and height, big-endian, at bytes 16 to 23.
  EXPECT_EQ(pasted.substr(16, 8), std::string("\0\0\0\x28\0\0\0\x1e", 8));
  EXPECT_EQ(readFile(photo), photoBytes);
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace wickerlane
