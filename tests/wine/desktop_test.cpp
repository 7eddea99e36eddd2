// Both Windows programs on wine's desktop (a virtual desktop with its
// taskbar, drawn on Xvfb): the windowless program's log, the tray's menu and
// balloons, one instance per user, and ending on a close message.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "tests/xvfb.h"
#include "app/log_file.h"
#include "app/banner.h"
#include "app/program.h"
#include "localserver/local_endpoint.h"
#include "localserver/local_server.h"
#include "tests/wine/wine_program.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::readFile;
using test::runCapturing;
using test::windowsPath;
using test::writeFile;

constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kLocal = "From your phone, on the local network";
// The tray's menu commands, as its window takes them.
enum TrayCommand { kShowPage = 1, kOpenFolder, kStartAtLogin, kNotifications, kQuit };

// The PE header's subsystem field: 2 for a windowed program, 3 for a
// console one.
int subsystemOf(const std::filesystem::path& exe) {
  const std::string bytes = readFile(exe);
  std::uint32_t pe = 0;
  std::memcpy(&pe, bytes.data() + 0x3C, 4);
  std::uint16_t subsystem = 0;
  std::memcpy(&subsystem, bytes.data() + pe + 24 + 68, 2);
  return subsystem;
}

class WineDesktop : public test::WineProgram {
 protected:
  WineDesktop() {
    display = xvfb.display();
    // Every program of the prefix in one virtual desktop, so that the tray,
    // its driver and the taskbar meet; taken away again afterwards.
    wine({"reg", "add", "HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/d", "wl", "/f"});
    wine({"reg", "add", "HKCU\\Software\\Wine\\Explorer\\Desktops", "/v", "wl", "/d", "1024x768", "/f"});
    wine({"reg", "delete", kRunKey, "/v", "Wickerlane", "/f"});
    std::filesystem::copy_file(stubs / "powershell.exe", stubs / "explorer.exe");
  }
  ~WineDesktop() override {
    stopWine();
    wine({"reg", "delete", "HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/f"});
  }

  // A wine command whatever its exit status (a value deleted that was not
  // there); its output.
  std::string wine(const std::vector<std::string>& args) {
    ChildProcess command(test::kWine, wineEnvironment(), "", args);
    command.wait(std::chrono::seconds(60));
    return command.readLines(1000, std::chrono::milliseconds(100));
  }

  bool trayUp(int seconds = 40) { return runHelper({"tray_command.exe", "wait", std::to_string(seconds)}) == 0; }
  bool trayGone(int seconds = 20) { return runHelper({"tray_command.exe", "gone", std::to_string(seconds)}) == 0; }
  bool command(int id) { return runHelper({"tray_command.exe", "command", std::to_string(id)}) == 0; }

  // The balloons on show, each as "title\ntext\n" (the title as wine's
  // tooltip gives it back).
  std::string balloons() {
    const auto file = root / "balloons.txt";
    std::filesystem::remove(file);
    if (runHelper({"tray_command.exe", "balloons", windowsPath(file)}) != 0) return "<failed>";
    return readFile(file);
  }
  // Waits until a balloon holds `text`, `tries` times a quarter second at
  // most; what was on show last.
  std::string balloonWith(const std::string& text, int tries = 40) {
    std::string shown;
    for (int i = 0; i < tries; ++i) {
      shown = balloons();
      if (shown.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return shown;
  }

  std::filesystem::path logFile() const { return localAppData / "Wickerlane" / "wickerlane.log"; }
  // The log's item and banner lines, without the date and time that begin
  // every line (each checked here) and without the lines of the program's
  // starts and quits; once `count` of them are there (20 s at most).
  std::string logLines(std::size_t count) {
    std::string items;
    for (int i = 0; i < 400; ++i) {
      items = logItems();
      if (std::ranges::count(items, '\n') >= long(count)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return items;
  }
  std::string logItems() {
    if (!std::filesystem::exists(logFile())) return "";
    const std::string text = readFile(logFile());
    std::string items;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
      const std::string line = text.substr(at, end - at);
      at = end;
      if (!hasTimeStamp(line)) {
        ADD_FAILURE() << "a line without its date and time: " << line;
        continue;
      }
      const std::string rest = line.substr(20);
      if (rest == "Wickerlane " WICKERLANE_VERSION " started\n" || rest == "Wickerlane quit\n") continue;
      items += rest;
    }
    return items;
  }
  static bool hasTimeStamp(std::string_view line) {
    if (line.size() < 20) return false;
    for (std::size_t i = 0; i < 20; ++i) {
      const char c = line[i];
      const bool ok = i == 4 || i == 7 ? c == '-' : i == 10 || i == 19 ? c == ' ' : i == 13 || i == 16 ? c == ':'
                                                                                                    : c >= '0' && c <= '9';
      if (!ok) return false;
    }
    return true;
  }

  std::optional<std::string> runValue() {
    const std::string out = wine({"reg", "query", kRunKey, "/v", "Wickerlane"});
    const auto at = out.find("REG_SZ");
    if (at == std::string::npos) return std::nullopt;
    std::string value = out.substr(out.find_first_not_of(' ', at + 6));
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
  }

  Bytes key() { return decodeBase64(storedRecord().PairingKeyB64).value(); }

  test::Xvfb xvfb;
};

TEST_F(WineDesktop, TheWindowlessProgramLogsBrieflyAndShowsEachItemAsABalloon) {
  EXPECT_EQ(subsystemOf(test::kWindowsDir / "wickerlanew.exe"), 2);
  EXPECT_EQ(subsystemOf(test::kWindowsDir / "wickerlane.exe"), 3);
  ASSERT_TRUE(xvfb.running());
  auto program = start(true, {}, "wickerlanew.exe");
  ASSERT_TRUE(trayUp());
  const std::string banner = logLines(5);
  EXPECT_NE(banner.find(" Pair Hash: " + sha256Prefix12(storedRecord().PairID) + "\n"), std::string::npos) << banner;
  EXPECT_EQ(runCapturing({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:47892/"}), "403");
  // A new pair: the page opened by itself.
  (void)recordedOnce("browser");
  EXPECT_TRUE(recorded("browser").starts_with("http://127.0.0.1:47892")) << recorded("browser");

  // German, Japanese, an emoji and CR LF, through a PowerShell that decodes
  // its input by its own console's code page.
  const std::string text = "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80\r\nzweite Zeile";
  const auto sealed = test::sealEnvelopes(key(), {{"t-1", "text", text}, {"o-1", "otp", "493811"}});
  EXPECT_EQ(post(sealed[0]), R"({"ok":true})");
  EXPECT_EQ(logLines(6).substr(banner.size()), "[LOCAL] text copied to clipboard\n");
  EXPECT_EQ(clipboardText(), text);
  // Its child had a console of its own, without a window, in the OEM code
  // page that the script's first statement turned to UTF-8.
  EXPECT_EQ(recorded("1.console"), "437 none");
  EXPECT_EQ(balloonWith("Gr\xc3\xbc\xc3\x9f" "e"),
            "\nGr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80\xe2\x80\xa6\n" + std::string(kLocal) +
                "\n");

  // A code's balloon never holds the code.
  EXPECT_EQ(post(sealed[1]), R"({"ok":true})");
  EXPECT_EQ(logLines(7).substr(banner.size()), "[LOCAL] text copied to clipboard\n[LOCAL] otp copied to clipboard\n");
  const std::string codeBalloon = balloonWith(kLocal + std::string("\n\n"));
  EXPECT_EQ(codeBalloon.find("493811"), std::string::npos) << codeBalloon;
  EXPECT_EQ(readFile(logFile()).find("493811"), std::string::npos);
  EXPECT_EQ(readFile(logFile()).find("zweite"), std::string::npos);
  // A start says so first; a failure that a balloon tells has a line, with
  // why and without what the item held.
  const std::string_view started = "Wickerlane " WICKERLANE_VERSION " started\n";
  EXPECT_EQ(readFile(logFile()).substr(20, started.size()), started);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "secret pixels";
  EXPECT_EQ(post(test::sealEnvelopes(key(), {{"a:b", "screenshot", png, "image/png"}})[0]), R"({"ok":true})");
  for (int i = 0; i < 200 && readFile(logFile()).find("screenshot not saved") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(logItems().find("[LOCAL] screenshot not saved: its name cannot be a file name"), std::string::npos)
      << readFile(logFile());
  EXPECT_EQ(readFile(logFile()).find("secret"), std::string::npos);
}

// The clipboard held by another program: why the copy failed says so, and
// names it.
TEST_F(WineDesktop, ACopyThatFailedSaysWhoHeldTheClipboard) {
  auto program = start(false, {}, "wickerlanew.exe");  // no PowerShell: the Win32 clipboard alone
  ASSERT_TRUE(trayUp());
  logLines(5);
  ChildProcess holder(test::kWine, wineEnvironment(), "",
                      {windowsPath(test::kWindowsDir / "clipboard_text.exe"), "--hold", "6"});
  ASSERT_NE(holder.readLines(1, std::chrono::seconds(20)).find("held"), std::string::npos);
  EXPECT_EQ(post(test::sealEnvelopes(key(), {{"t-held", "text", "while held"}})[0]), R"({"ok":true})");
  EXPECT_NE(logLines(6).find("[LOCAL] text could not be copied to clipboard\n"), std::string::npos);
  for (int i = 0; i < 100 && logItems().find("not copied") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(logItems().find("[LOCAL] text not copied: another program (clipboard_text.exe) held the clipboard: send it "
                            "again (Windows PowerShell was not found)\n"),
            std::string::npos)
      << logItems();
  EXPECT_NE(balloonWith("clipboard_text.exe"), "");
}

TEST_F(WineDesktop, WithNotificationsOffNoBalloonIsShown) {
  auto program = start(true, {"--set=WICKERLANE_NOTIFY=off"}, "wickerlanew.exe");
  ASSERT_TRUE(trayUp());
  logLines(5);
  EXPECT_EQ(post(test::sealEnvelopes(key(), {{"t-1", "text", "quiet please"}})[0]), R"({"ok":true})");
  logLines(6);
  EXPECT_EQ(balloonWith("quiet", 12), "");
  // Copied all the same: PowerShell was handed the text. (Read back from the
  // clipboard here, wine's X11 clipboard manager of the fresh desktop has
  // been seen to take the clipboard over a moment later.)
  EXPECT_EQ(recorded("1.stdin"), "quiet please");
}

TEST_F(WineDesktop, TheTrayMenuDoesWhatItSaysAndItsChoicesLast) {
  auto program = start(true, {}, "wickerlanew.exe");
  ASSERT_TRUE(trayUp());
  logLines(5);
  std::filesystem::remove(record / "browser");
  ASSERT_TRUE(command(kShowPage));
  (void)recordedOnce("browser");
  EXPECT_TRUE(recorded("browser").starts_with("http://127.0.0.1:47892")) << recorded("browser");

  ASSERT_TRUE(command(kOpenFolder));
  (void)recordedOnce("1.args");
  EXPECT_EQ(recorded("1.self"), windowsPath(stubs / "explorer.exe"));
  EXPECT_EQ(recorded("1.args"), test::nulTerminated({windowsPath(downloads)}));

  // Start at login, on from the first start: the windowless program by its
  // quoted path; off takes it away, on again puts it back.
  const std::string atLogin = "\"" + windowsPath(test::kWindowsDir / "wickerlanew.exe") + "\"";
  EXPECT_EQ(runValue(), atLogin);
  ASSERT_TRUE(command(kStartAtLogin));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(runValue(), std::nullopt);
  ASSERT_TRUE(command(kStartAtLogin));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(runValue(), atLogin);

  // Notifications off lasts across a restart, and on again shows balloons.
  ASSERT_TRUE(command(kNotifications));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(post(test::sealEnvelopes(key(), {{"t-1", "text", "first quiet"}})[0]), R"({"ok":true})");
  logLines(6);
  EXPECT_EQ(balloonWith("quiet", 12), "");

  ASSERT_TRUE(command(kQuit));
  EXPECT_TRUE(trayGone());
  EXPECT_EQ(program->wait(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(test::waitUntilPortFree(47892, std::chrono::seconds(10)));

  auto again = start(true, {}, "wickerlanew.exe");
  ASSERT_TRUE(trayUp());
  logLines(12);
  EXPECT_EQ(post(test::sealEnvelopes(key(), {{"t-2", "text", "second quiet"}})[0]), R"({"ok":true})");
  logLines(13);
  EXPECT_EQ(balloonWith("quiet", 12), "");
  ASSERT_TRUE(command(kNotifications));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(post(test::sealEnvelopes(key(), {{"t-3", "text", "loud again"}})[0]), R"({"ok":true})");
  EXPECT_NE(balloonWith("loud again").find("loud again"), std::string::npos);
}

TEST_F(WineDesktop, EitherProgramEndsOnACloseMessageOrTheSessionsEndLeavingNothingBehind) {
  struct Case {
    std::string exe, how;
  };
  // "close" as taskkill without /F sends it; "end-session" as logging off.
  for (const auto& [exe, how] : {Case{"wickerlane.exe", "close"}, Case{"wickerlanew.exe", "close"},
                                 Case{"wickerlanew.exe", "end-session"}}) {
    SCOPED_TRACE(exe + " " + how);
    auto program = start(true, {}, exe);
    ASSERT_TRUE(trayUp());
    EXPECT_TRUE(test::waitForPort(47892));
    ASSERT_EQ(runHelper({"tray_command.exe", how}), 0);
    EXPECT_TRUE(trayGone());
    EXPECT_EQ(program->wait(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(test::waitUntilPortFree(47892, std::chrono::seconds(10)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), std::filesystem::directory_iterator()), 0);
    // The windowless program's log says that it quit.
    if (exe == "wickerlanew.exe") {
      EXPECT_TRUE(readFile(logFile()).ends_with(" Wickerlane quit\n")) << readFile(logFile());
    }
  }
}

TEST_F(WineDesktop, AClickOnABalloonOpensWhatItTellsOf) {
  auto program = start(true, {}, "wickerlanew.exe");
  ASSERT_TRUE(trayUp());
  logLines(5);
  (void)recordedOnce("browser");
  const auto sealed = test::sealEnvelopes(key(), {{"l-1", "link", "https://example.org/a?b=1"},
                                                     {"p-1", "ping", "Pixel 8"}});
  struct Case {
    std::string envelope, balloon, opened;
  };
  for (const auto& [envelope, balloon, opened] :
       {Case{sealed[0], "https://example.org/a?b=1", "https://example.org/a?b=1"},
        Case{sealed[1], kLocal, "http://127.0.0.1:47892"}}) {
    std::filesystem::remove(record / "browser");
    EXPECT_EQ(post(envelope), R"({"ok":true})");
    EXPECT_NE(balloonWith(balloon).find(balloon), std::string::npos);
    ASSERT_EQ(runHelper({"tray_command.exe", "balloon-click"}), 0);
    (void)recordedOnce("browser");
    EXPECT_TRUE(recorded("browser").starts_with(opened)) << recorded("browser");
  }
}

TEST_F(WineDesktop, ASecondStartOfEitherProgramShowsThePageOfTheFirstAndExitsZero) {
  auto first = start(true, {}, "wickerlanew.exe");
  ASSERT_TRUE(trayUp());
  logLines(5);
  for (const std::string exe : {"wickerlane.exe", "wickerlanew.exe"}) {
    SCOPED_TRACE(exe);
    std::filesystem::remove(record / "browser");
    // Not ended with its launcher: the browser it starts outlives it.
    auto second = start(true, {"--no-job"}, exe, /*portFree=*/false);
    EXPECT_EQ(second->wait(std::chrono::seconds(30)), 0);
    if (exe == "wickerlane.exe") {
      EXPECT_EQ(second->readLines(1), alreadyRunningLine(pageUrlOn(kLocalServerPort)));
    }
    (void)recordedOnce("browser");
    EXPECT_TRUE(recorded("browser").starts_with("http://127.0.0.1:47892")) << recorded("browser");
  }
  // The first serves on, and its log holds only its own banner.
  EXPECT_EQ(post("[1,2]"), "bad request\n");
  EXPECT_EQ(std::ranges::count(readFile(logFile()), '\n'), 6);  // its start and its banner
}

}  // namespace
}  // namespace wickerlane

namespace wickerlane {
namespace {

// The wine user's own folder in the prefix.
std::filesystem::path wineUserFolder() {
  for (const auto& entry : std::filesystem::directory_iterator(test::envOr("WINEPREFIX", "") + "/drive_c/users")) {
    if (entry.path().filename() != "Public") return entry.path();
  }
  return {};
}

// The installer under wine's msiexec, as a user runs it: without
// administrator rights, into the user's own folders.
class Installer : public WineDesktop {
 protected:
  // Nothing stays installed in the shared prefix, whatever failed.
  ~Installer() override {
    for (const auto& msi : {newest_, newer_, msi_, older_}) {
      if (std::filesystem::exists(msi)) (void)msiexec("/x", msi);
    }
  }

  int msiexec(const std::string& verb, const std::filesystem::path& msi) {
    ChildProcess run(test::kWine, wineEnvironment(), "", {"msiexec", verb, windowsPath(msi), "/qn"});
    return run.wait(std::chrono::seconds(120));
  }
  // The Apps entry's values, as "Name=Value" lines, for the product named
  // Wickerlane (wine keeps them under HKLM, Windows for a per-user install
  // under the user's hive): empty when there is none.
  std::string appsEntry() {
    for (const char* hive : {"HKCU", "HKLM"}) {
      const std::string all =
          wine({"reg", "query", std::string(hive) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "/s"});
      std::size_t at = all.find("    DisplayName    REG_SZ    Wickerlane");
      if (at == std::string::npos) continue;
      const std::size_t begin = all.rfind("\nHKEY_", at), end = all.find("\nHKEY_", at);
      return all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    return "";
  }
  static long countOf(const std::string& text, const std::string& what) {
    long n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  const std::filesystem::path user = wineUserFolder();
  const std::filesystem::path installed = user / "AppData/Local/Programs/Wickerlane";
  const std::filesystem::path shortcut = user / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Wickerlane.lnk";
  const std::filesystem::path userRecord = user / "AppData/Roaming/Wickerlane/pairing.json";
  const std::filesystem::path msi_ = test::kWindowsDir / ("wickerlane-" WICKERLANE_VERSION "-x64.msi");
  const std::filesystem::path older_ = root / "wickerlane-0.9.0-x64.msi";
  const std::filesystem::path newer_ = root / "wickerlane-99.0.0-x64.msi";
  const std::filesystem::path newest_ = root / "wickerlane-99.1.0-x64.msi";

  // Builds the installer of `version` from the same programs (as the first
  // release's installer was made, with `firstRelease`).
  void buildInstaller(const std::string& version, const std::filesystem::path& out, bool firstRelease = false) {
    const std::string wxs = firstRelease ? " '" WICKERLANE_SOURCE_DIR "/tests/fixtures/wickerlane-first-release.wxs'" : "";
    ASSERT_EQ(std::system(("'" WICKERLANE_SOURCE_DIR "/scripts/windows-msi' '" + test::kWindowsDir.string() + "' " +
                           version + " '" + out.string() + "'" + wxs)
                              .c_str()),
              0);
  }
  // Starts the installed windowless program by the Run value's command line.
  std::unique_ptr<ChildProcess> startAtLogin(const std::string& runValue) {
    const std::string program = runValue.substr(1, runValue.size() - 2);  // the quotes
    return std::make_unique<ChildProcess>(
        test::kWine, wineEnvironment(), "",
        std::vector<std::string>{windowsPath(test::kWindowsDir / "launch_with.exe"),
                                 "--set=APPDATA=" + windowsPath(appData), "--set=LOCALAPPDATA=" + windowsPath(localAppData),
                                 "--set=USERPROFILE=" + windowsPath(profile),
                                 "--set=PATH=" + windowsPath(stubs) + ";C:\\windows\\system32;C:\\windows",
                                 "--set=WICKERLANE_STUB_RECORD=" + windowsPath(record), "--", program});
  }
};

TEST_F(Installer, InstallsForTheUserUpgradesInPlaceAndUninstallsKeepingThePairing) {
  const std::string version = WICKERLANE_VERSION;
  const auto& msi = msi_;
  const auto& older = older_;
  ASSERT_TRUE(std::filesystem::exists(msi)) << "make package-windows builds " << msi;
  std::filesystem::create_directories(userRecord.parent_path());
  writeFile(userRecord, "the user's pairing");
  // The quoted absolute path, as the program finds itself installed.
  const std::string run =
      "\"C:\\users\\" + user.filename().string() + "\\AppData\\Local\\Programs\\Wickerlane\\wickerlanew.exe\"";

  // A quiet install starts nothing, and the installer writes no start at
  // login: that is the program's, written by its first start.
  ASSERT_EQ(msiexec("/i", msi), 0);
  EXPECT_FALSE(trayUp(3));
  EXPECT_EQ(runValue(), std::nullopt);
  ASSERT_EQ(msiexec("/x", msi), 0);

  // The first release's installer wrote the start at login itself, and its
  // removal takes it away: the upgrade from it keeps it as it was.
  buildInstaller("0.9.0", older, true);
  ASSERT_EQ(msiexec("/i", older), 0);
  EXPECT_NE(appsEntry().find("DisplayVersion    REG_SZ    0.9.0"), std::string::npos) << appsEntry();
  ASSERT_EQ(runValue(), run);
  ASSERT_EQ(msiexec("/i", msi), 0);
  const std::string entry = appsEntry();
  const std::string uninstallKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  EXPECT_EQ(countOf(wine({"reg", "query", "HKLM" + uninstallKey, "/s"}) + wine({"reg", "query", "HKCU" + uninstallKey, "/s"}),
                    "DisplayName    REG_SZ    Wickerlane"),
            1)
      << "the upgrade replaced the older version";
  EXPECT_NE(entry.find("DisplayVersion    REG_SZ    " + version), std::string::npos) << entry;
  EXPECT_NE(entry.find("Publisher    REG_SZ    Wickerlane"), std::string::npos) << entry;
  // The entry's icon: wine's msiexec writes no DisplayIcon, Windows takes it
  // from ARPPRODUCTICON.
  const std::string properties = runCapturing({"/usr/bin/msiinfo", "export", msi.string(), "Property"});
  EXPECT_NE(properties.find("ARPPRODUCTICON\twickerlane.ico"), std::string::npos) << properties;

  for (const char* file : {"wickerlane.exe", "wickerlanew.exe", "README.txt", "LICENSES/curl.txt", "LICENSES/qrcodegen.txt"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(installed / file)) << file;
  }
  EXPECT_EQ(readFile(installed / "wickerlanew.exe"), readFile(test::kWindowsDir / "wickerlanew.exe"));
  ASSERT_TRUE(std::filesystem::exists(shortcut));
  const std::string link = readFile(shortcut);
  const std::string target = "wickerlanew.exe";
  std::string wideTarget;
  for (const char c : target) wideTarget += std::string{c, '\0'};
  EXPECT_TRUE(link.find(target) != std::string::npos || link.find(wideTarget) != std::string::npos);

  EXPECT_FALSE(trayUp(3));
  EXPECT_EQ(runValue(), run);
  auto first = startAtLogin(run);
  ASSERT_TRUE(trayUp());
  EXPECT_EQ(post(test::sealEnvelopes(key(), {{"t-1", "text", "at login"}})[0]), R"({"ok":true})");
  EXPECT_NE(logLines(6).find("[LOCAL] text copied to clipboard\n"), std::string::npos);
  EXPECT_EQ(runValue(), run);

  // Turned off, start at login stays off through an upgrade made while the
  // program runs, which closes it first.
  ASSERT_TRUE(command(kStartAtLogin));
  ASSERT_TRUE(command(kNotifications));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(runValue(), std::nullopt);
  buildInstaller("99.0.0", newer_);
  ASSERT_EQ(msiexec("/i", newer_), 0);
  EXPECT_EQ(first->wait(std::chrono::seconds(20)), 0) << "the upgrade closed the running program";
  EXPECT_TRUE(trayGone());
  EXPECT_NE(appsEntry().find("DisplayVersion    REG_SZ    99.0.0"), std::string::npos) << appsEntry();
  EXPECT_TRUE(std::filesystem::is_regular_file(installed / "wickerlanew.exe"));
  EXPECT_EQ(readFile(localAppData / "Wickerlane" / "tray-choices.txt"), "notifications=off\nstart-at-login=off\n");
  EXPECT_EQ(runValue(), std::nullopt);

  // Turned on again, it stays on through the next upgrade.
  auto second = startAtLogin(run);
  ASSERT_TRUE(trayUp());
  EXPECT_EQ(runValue(), std::nullopt);
  ASSERT_TRUE(command(kStartAtLogin));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(runValue(), run);
  buildInstaller("99.1.0", newest_);
  ASSERT_EQ(msiexec("/i", newest_), 0);
  EXPECT_EQ(second->wait(std::chrono::seconds(20)), 0) << "the upgrade closed the running program";
  EXPECT_NE(appsEntry().find("DisplayVersion    REG_SZ    99.1.0"), std::string::npos) << appsEntry();
  EXPECT_EQ(runValue(), run);

  // The uninstall, too, closes the running program first, and leaves nothing
  // of it behind.
  auto third = startAtLogin(run);
  ASSERT_TRUE(trayUp());
  ASSERT_EQ(msiexec("/x", newest_), 0);
  EXPECT_EQ(third->wait(std::chrono::seconds(20)), 0) << "the uninstall closed the running program";
  EXPECT_TRUE(trayGone());
  EXPECT_FALSE(std::filesystem::exists(installed)) << [&] {
    std::string left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(installed)) left += entry.path().string() + "\n";
    return left;
  }();
  EXPECT_FALSE(std::filesystem::exists(shortcut));
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_EQ(wine({"reg", "query", "HKCU\\Software\\Wickerlane"}).find("Installed"), std::string::npos);
  // The user's own data stays: the record, the log and the tray's choices.
  EXPECT_TRUE(std::filesystem::exists(localAppData / "Wickerlane" / "tray-choices.txt"));
  EXPECT_EQ(appsEntry(), "");
  EXPECT_EQ(readFile(userRecord), "the user's pairing");
  std::filesystem::remove_all(userRecord.parent_path());
}

}  // namespace
}  // namespace wickerlane
