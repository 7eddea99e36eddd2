// The program in a Wayland session, with a real compositor (weston) and the
// real wl-copy, read back with the real wl-paste. Weston draws into an
// Xvfb window through its X11 back end: its headless back end has no seat,
// and a clipboard needs one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tests/child_process.h"
#include "tests/raw_http.h"
#include "tests/sealing.h"
#include "tests/xvfb.h"
#include "pairing/pairing_record.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::readFile;
using test::runCapturing;
using test::TempDir;
using test::writeFile;

class Wayland : public ::testing::Test {
 protected:
  Wayland() {
    ::chmod(runtime.path().c_str(), 0700);
    if (!x.running() || !std::filesystem::exists("/usr/bin/weston") || !std::filesystem::exists("/usr/bin/wl-copy")) {
      return;
    }
    weston = std::make_unique<ChildProcess>(
        "/usr/bin/weston",
        std::map<std::string, std::string>{{"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", runtime.path().string()},
                                           {"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}},
        "", std::vector<std::string>{"--backend=x11-backend.so", "--socket=wayland-test", "--idle-time=0"});
    for (int i = 0; i < 400 && !std::filesystem::exists(runtime / "wayland-test"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Only wl-copy (with the cat it runs to take its input) and a browser
    // that opens nothing, for the program.
    std::filesystem::create_symlink("/usr/bin/wl-copy", bin / "wl-copy");
    std::filesystem::create_symlink("/bin/cat", bin / "cat");
    writeFile(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }
  bool ready() const { return weston && std::filesystem::exists(runtime / "wayland-test"); }
  // The session's environment: Wayland only, no X display.
  std::map<std::string, std::string> session() const {
    return {{"HOME", home.path().string()}, {"PATH", bin.path().string()},
            {"XDG_RUNTIME_DIR", runtime.path().string()}, {"WAYLAND_DISPLAY", "wayland-test"}};
  }
  std::string paste(const std::string& type) const {
    return runCapturing({"/usr/bin/env", "-i", "XDG_RUNTIME_DIR=" + runtime.path().string(),
                         "WAYLAND_DISPLAY=wayland-test", "/usr/bin/wl-paste", "--no-newline", "--type", type});
  }
  Bytes pairingKey() const {
    auto record = parsePairingConfig(readFile(home / ".config/Wickerlane/pairing.json")).value();
    return decodeBase64(record.PairingKeyB64).value();
  }
  test::Xvfb x;
  TempDir home, bin, runtime;
  std::unique_ptr<ChildProcess> weston;
};

TEST_F(Wayland, TextAndPicturesReachTheCompositorsClipboardExactly) {
  if (!ready()) GTEST_SKIP() << "weston or wl-clipboard could not start";
  ChildProcess program(WICKERLANE_BINARY, session());
  program.readLines(5);
  ASSERT_TRUE(test::waitForPort(47892));
  const Bytes key = pairingKey();

  const std::string text = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\nzweite Zeile \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\n";
  ASSERT_EQ(test::postHandoff(test::sealEnvelopes(key, {{"w1", "text", text}})[0]), R"({"ok":true})");
  ASSERT_NE(program.readLines(6).find("[LOCAL] text copied"), std::string::npos) << program.output();
  EXPECT_EQ(paste("text/plain;charset=utf-8"), text);

  const Bytes pngBytes = decodeBase64(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==").value();
  const std::string png(pngBytes.begin(), pngBytes.end());
  ASSERT_EQ(test::postHandoff(test::sealEnvelopes(key, {{"w2", "screenshot", png, "image/png"}})[0]),
            R"({"ok":true})");
  EXPECT_EQ(paste("image/png"), png);
  EXPECT_EQ(readFile(home / "Downloads/Wickerlane/w2.png"), png);
  const std::string out = program.readLines(9);  // the text's line has three line feeds
  EXPECT_NE(out.find("[LOCAL] text copied to clipboard: " + text), std::string::npos) << out;
  EXPECT_NE(out.find("[LOCAL] screenshot copied to clipboard -> "), std::string::npos) << out;
}

}  // namespace
}  // namespace wickerlane
