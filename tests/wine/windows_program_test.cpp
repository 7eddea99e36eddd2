// wickerlane.exe under wine, started as a Windows user starts it, with the
// helpers that tests/wine builds for Windows: PowerShell's stand-in (it
// records its arguments and input and sets the Windows clipboard), a
// clipboard reader and a launcher that sets the Windows environment. Runs
// inside tests/wine/run-in-wine: a network namespace and wineserver of its
// own, and a host name of its own with a domain.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tests/firebase_standin.h"
#include "tests/raw_http.h"
#include "localserver/pairing_page.h"
#include "tests/wine/wine_program.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::nulTerminated;
using test::readFile;
using test::runCapturing;
using test::writeFile;
using test::envOr;
using test::kWindowsDir;
using test::windowsPath;
using WindowsProgram = test::WineProgram;

TEST_F(WindowsProgram, PrintsTheBannerFromItsRecordInAppDataAndOpensThePage) {
  auto program = start();
  const std::string banner = program->readLines(5, std::chrono::seconds(30));
  const PairingConfig config = storedRecord();
  // The machine's physical DNS host name, without its domain.
  const std::string hostName = envOr("WICKERLANE_TEST_HOSTNAME", "?");
  EXPECT_EQ(config.MacName, hostName.substr(0, hostName.find('.')));
  const std::string rule(42, '=');
  EXPECT_EQ(banner, rule + "\n Wickerlane for Windows (" + config.MacName + ")\n Pair Hash: " +
                        sha256Prefix12(config.PairID) + "\n Pairing QR Page: http://127.0.0.1:47892\n" + rule + "\n");
  EXPECT_EQ(config.ProtocolVersion, 1);
  EXPECT_EQ(config.PairingKeyB64.size(), 44u);
  EXPECT_EQ(readFile(appData / "Wickerlane" / "pairing.json"), pairingFileText(config));
  (void)recordedOnce("browser");
  // winebrowser adds the root path's slash on its way to xdg-open.
  EXPECT_TRUE(recorded("browser").starts_with("http://127.0.0.1:47892")) << recorded("browser");
  program->stop();
  stopWine();

  // The next start reads the same record and leaves it as it is.
  auto again = start();
  EXPECT_NE(again->readLines(5, std::chrono::seconds(30)).find(sha256Prefix12(config.PairID)), std::string::npos);
  EXPECT_EQ(readFile(appData / "Wickerlane" / "pairing.json"), pairingFileText(config));
}

TEST_F(WindowsProgram, PutsAHandedOffTextOnTheClipboardThroughPowerShell) {
  auto program = start();
  program->readLines(5, std::chrono::seconds(30));
  const PairingConfig config = storedRecord();
  const Bytes key = decodeBase64(config.PairingKeyB64).value();
  const std::string text = "Gr\xc3\xbc\xc3\x9f" "e \"quoted\" 'single' \xe2\x80\x99 & | $(x)\r\nline two\t\xf0\x9f\x98\x80";
  const auto sealed = test::sealEnvelopes(key, {{"text-1", "text", text}, {"code-1", "otp", "123456"}});

  EXPECT_EQ(post(sealed[0]), R"({"ok":true})");
  // The text's line break continues its line: 5 banner lines and 2 more.
  const std::string lines = program->readLines(7, std::chrono::seconds(10));
  EXPECT_NE(lines.find("[LOCAL] text copied to clipboard: " + text + "\n"), std::string::npos) << lines;
  EXPECT_EQ(recorded("1.args"), nulTerminated({"-NoProfile", "-Command", "Set-Clipboard -Value ([Console]::In.ReadToEnd())"}));
  EXPECT_EQ(recorded("1.stdin"), text);
  EXPECT_EQ(recorded("1.self"), windowsPath(stubs / "powershell.exe"));
  EXPECT_EQ(clipboardText(), text);
  const auto formats = [] {
    return runCapturing({test::kWine, windowsPath(kWindowsDir / "clipboard_text.exe"), "--formats"});
  };
  EXPECT_EQ(formats().find("CanIncludeInClipboardHistory"), std::string::npos);  // a text is kept as any other

  // A code: straight on the Win32 clipboard, marked to stay out of the
  // clipboard's history and the cloud clipboard (Set-Clipboard could not).
  EXPECT_EQ(post(sealed[1]), R"({"ok":true})");
  const std::string more = program->readLines(8, std::chrono::seconds(10));
  EXPECT_NE(more.find("[LOCAL] otp copied to clipboard\n"), std::string::npos) << more;
  EXPECT_EQ(clipboardText(), "123456");
  const std::string marked = formats();
  for (const char* format : {"ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
                             "CanUploadToCloudClipboard"}) {
    EXPECT_NE(marked.find(std::string(format) + "\n"), std::string::npos) << marked;
  }
  EXPECT_EQ(recorded("2.args"), "<none>");
  // The same envelope again: answered, not delivered again.
  EXPECT_EQ(post(sealed[0]), R"({"ok":true})");
  EXPECT_EQ(post("[1,2]"), "bad request\n");
  EXPECT_EQ(recorded("2.args"), "<none>");

  // PowerShell's exit code is the outcome: where it fails, the Win32
  // clipboard takes the text.
  const std::string blocked = "fail: blocked by policy \xc3\xa9\r\n\xe6\x97\xa5 \xf0\x9f\x98\x80";
  EXPECT_EQ(post(test::sealEnvelopes(key, {{"text-2", "text", blocked}})[0]), R"({"ok":true})");
  const std::string copied = program->readLines(10, std::chrono::seconds(10));
  EXPECT_NE(copied.find("[LOCAL] text copied to clipboard: " + blocked + "\n"), std::string::npos) << copied;
  EXPECT_EQ(recorded("2.stdin"), blocked);
  EXPECT_EQ(clipboardText(), blocked);
}

TEST_F(WindowsProgram, SavesAPictureInDownloadsAndHandsPowerShellItsQuotedPath) {
  auto program = start();
  program->readLines(5, std::chrono::seconds(30));
  const Bytes key = decodeBase64(storedRecord().PairingKeyB64).value();
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
  const auto sealed = test::sealEnvelopes(key, {{"it's-\xc3\xa9", "screenshot", png, "image/png"}});
  EXPECT_EQ(post(sealed[0]), R"({"ok":true})");

  const std::filesystem::path saved = downloads / "it's-\xc3\xa9.png";
  const std::string windowsSaved = windowsPath(saved);
  const std::string lines = program->readLines(6, std::chrono::seconds(10));
  EXPECT_NE(lines.find("[LOCAL] screenshot copied to clipboard -> " + windowsSaved + "\n"), std::string::npos) << lines;
  EXPECT_EQ(readFile(saved), png);
  std::string quoted = windowsSaved;
  quoted.replace(quoted.find('\''), 1, "''");
  EXPECT_EQ(recorded("1.args"),
            nulTerminated({"-NoProfile", "-STA", "-Command",
                    "Add-Type -AssemblyName System.Windows.Forms; Add-Type -AssemblyName System.Drawing; "
                    "$img = [System.Drawing.Image]::FromFile('" + quoted + "'); "
                    "[System.Windows.Forms.Clipboard]::SetImage($img)"}));
  EXPECT_EQ(recorded("1.stdin"), "");
  // Only the picture is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), std::filesystem::directory_iterator()), 1);
}

// Without PowerShell on the search path (one planted in the working folder
// is never run), every kind reaches the clipboard through Win32.
TEST_F(WindowsProgram, WithoutPowerShellTheWin32ClipboardTakesEveryItem) {
  std::filesystem::copy_file(stubs / "powershell.exe", work / "powershell.exe");
  auto program = start(/*stubOnPath=*/false);
  program->readLines(5, std::chrono::seconds(30));
  const Bytes key = decodeBase64(storedRecord().PairingKeyB64).value();
  const std::string text = "Gr\xc3\xbc\xc3\x9f" "e\r\n\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";
  EXPECT_EQ(post(test::sealEnvelopes(key, {{"t", "text", text}})[0]), R"({"ok":true})");
  EXPECT_NE(program->readLines(7, std::chrono::seconds(10)).find("[LOCAL] text copied to clipboard: " + text + "\n"),
            std::string::npos);
  EXPECT_EQ(clipboardText(), text);
  EXPECT_EQ(recorded("1.args"), "<none>");

  // Pictures decoded, as a bitmap of their size (a PNG also as itself).
  writeFile(root / "p.ppm", "P6 40 30 255\n" + std::string(40 * 30 * 3, '\x7f'));
  const std::string png = runCapturing({"/usr/bin/pnmtopng", (root / "p.ppm").string()});
  const std::string jpeg = runCapturing({"/usr/bin/pnmtojpeg", (root / "p.ppm").string()});
  const auto sealed = test::sealEnvelopes(key, {{"shot", "screenshot", png, "image/png"},
                                                   {"snap", "photo", jpeg, "image/jpeg"}});
  EXPECT_EQ(post(sealed[0]), R"({"ok":true})");
  EXPECT_NE(program->readLines(8, std::chrono::seconds(10)).find("[LOCAL] screenshot copied to clipboard -> "),
            std::string::npos);
  EXPECT_EQ(runCapturing({test::kWine, windowsPath(kWindowsDir / "clipboard_text.exe"), "--dib"}), "40x30 png");
  EXPECT_EQ(post(sealed[1]), R"({"ok":true})");
  EXPECT_NE(program->readLines(9, std::chrono::seconds(10)).find("[LOCAL] photo copied to clipboard -> "),
            std::string::npos);
  EXPECT_EQ(runCapturing({test::kWine, windowsPath(kWindowsDir / "clipboard_text.exe"), "--dib"}), "40x30");
  EXPECT_EQ(recorded("1.args"), "<none>");

  // A phone's portrait photo: stored sideways with EXIF orientation 6, on
  // the clipboard upright.
  const std::string exif6 = std::string("\xff\xe1\x00\x22" "Exif\0\0" "MM\x00\x2a\x00\x00\x00\x08", 18) +
                            std::string("\x00\x01" "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00" "\x00\x00\x00\x00", 18);
  const std::string portrait = jpeg.substr(0, 2) + exif6 + jpeg.substr(2);
  EXPECT_EQ(post(test::sealEnvelopes(key, {{"portrait", "photo", portrait, "image/jpeg"}})[0]), R"({"ok":true})");
  EXPECT_NE(program->readLines(10, std::chrono::seconds(10)).find("[LOCAL] photo copied to clipboard -> "),
            std::string::npos);
  EXPECT_EQ(runCapturing({test::kWine, windowsPath(kWindowsDir / "clipboard_text.exe"), "--dib"}), "30x40");
}

// A pictures folder that has gone (removed while the program runs) is made
// again for the next picture. A picture whose id cannot be a file name is
// not saved and prints no line, but the Win32 clipboard still takes it from
// memory: PowerShell's script could only read a file.
TEST_F(WindowsProgram, AFolderThatWentIsMadeAgainAndAnIdThatNamesNoFileStillReachesTheClipboard) {
  auto program = start();
  program->readLines(5, std::chrono::seconds(30));
  const Bytes key = decodeBase64(storedRecord().PairingKeyB64).value();
  std::filesystem::remove_all(downloads);
  writeFile(root / "p.ppm", "P6 40 30 255\n" + std::string(40 * 30 * 3, '\x3f'));
  const std::string png = runCapturing({"/usr/bin/pnmtopng", (root / "p.ppm").string()});
  EXPECT_EQ(post(test::sealEnvelopes(key, {{"lost", "screenshot", png, "image/png"}})[0]), R"({"ok":true})");
  EXPECT_NE(program->readLines(6, std::chrono::seconds(10))
                .find("[LOCAL] screenshot copied to clipboard -> " + windowsPath(downloads / "lost.png") + "\n"),
            std::string::npos);
  EXPECT_EQ(readFile(downloads / "lost.png"), png);

  const std::string calls = recorded("1.args");
  writeFile(root / "q.ppm", "P6 30 20 255\n" + std::string(30 * 20 * 3, '\x5f'));
  const std::string other = runCapturing({"/usr/bin/pnmtopng", (root / "q.ppm").string()});
  EXPECT_EQ(post(test::sealEnvelopes(key, {{"Screen shot:1", "screenshot", other, "image/png"}})[0]), R"({"ok":true})");
  EXPECT_EQ(runCapturing({test::kWine, windowsPath(kWindowsDir / "clipboard_text.exe"), "--dib"}), "30x20 png");
  EXPECT_EQ(recorded("1.args"), calls);  // PowerShell was not asked: it could only read a file
  EXPECT_EQ(recorded("2.args"), "<none>");
  const std::string lines = program->readLines(7, std::chrono::milliseconds(500));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6) << lines;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), std::filesystem::directory_iterator()), 1);
}

// Ids that are no Windows file names are saved under names made valid, and
// ids that differ only in letter case keep both pictures.
TEST_F(WindowsProgram, SavesEveryPictureUnderANameWindowsTakes) {
  auto program = start();
  program->readLines(5, std::chrono::seconds(30));
  const Bytes key = decodeBase64(storedRecord().PairingKeyB64).value();
  const std::pair<std::string, std::string> items[] = {
      {"CON", "CON_.png"}, {"nul", "nul_.png"}, {"aux.x", "aux_.x.png"}, {"a*b?c", "a_b_c.png"},
      {"Photo", "Photo.png"}, {"photo", "photo (2).png"}, {"Photo", "Photo.png"},
  };
  std::size_t lines = 5;
  int n = 0;
  for (const auto& [id, saved] : items) {
    const std::string content = "\x89PNG\r\n\x1a\npicture " + std::to_string(n++);
    // Each one anew: an id is taken once per run.
    const auto sealed = test::sealEnvelopes(key, {{id, "screenshot", content, "image/png"}});
    if (n == 7) {  // the same id again after a restart replaces its picture
      program->stop();
      stopWine();
      program = start();
      lines = 5;
      program->readLines(5, std::chrono::seconds(30));
    }
    EXPECT_EQ(post(sealed[0]), R"({"ok":true})") << id;
    const std::string out = program->readLines(++lines, std::chrono::seconds(10));
    EXPECT_NE(out.find("[LOCAL] screenshot copied to clipboard -> " + windowsPath(downloads / saved) + "\n"),
              std::string::npos)
        << id << "\n" << out;
    EXPECT_EQ(readFile(downloads / saved), content) << id;
  }
  EXPECT_EQ(readFile(downloads / "photo (2).png"), "\x89PNG\r\n\x1a\npicture 5");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), std::filesystem::directory_iterator()), 6);
}

// A Downloads folder the user has moved (its shell folder in the registry)
// is where pictures go.
TEST_F(WindowsProgram, PicturesGoWhereTheUserMovedTheDownloadsFolder) {
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  const std::string value = "{374DE290-123F-4565-9164-39C4925E467B}";
  const auto moved = root / "D drive" / "Downloads";
  auto setValue = [&](const std::string& data) {
    runCapturing({test::kWine, "reg", "add", key, "/v", value, "/t", "REG_EXPAND_SZ", "/d", data, "/f"});
  };
  setValue(windowsPath(moved));
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] { setValue("%USERPROFILE%\\Downloads"); }};
  auto program = start();
  program->readLines(5, std::chrono::seconds(30));
  const Bytes recordKey = decodeBase64(storedRecord().PairingKeyB64).value();
  EXPECT_EQ(post(test::sealEnvelopes(recordKey, {{"moved", "photo", "\xff\xd8\xff jpeg bytes", "image/jpeg"}})[0]), R"({"ok":true})");
  const std::string out = program->readLines(6, std::chrono::seconds(10));
  EXPECT_NE(out.find("-> " + windowsPath(moved / "Wickerlane" / "moved.jpg") + "\n"), std::string::npos) << out;
  EXPECT_EQ(readFile(moved / "Wickerlane" / "moved.jpg"), "\xff\xd8\xff jpeg bytes");
  EXPECT_FALSE(std::filesystem::exists(downloads / "moved.jpg"));
}

TEST_F(WindowsProgram, ServesThePairingPageWhoseQrCodeReadsBackAsTheRecord) {
  auto program = start();
  program->readLines(5, std::chrono::seconds(30));
  const PairingConfig config = storedRecord();
  // Fetched by a Windows program of this account, as the page is only
  // served to it, and shown to the browser from a file.
  const std::string page = fetchPage();
  ASSERT_TRUE(page.starts_with("200\n")) << page;
  writeFile(root / "page.html", page.substr(4));
  const std::string shot = (root / "shot.png").string();
  ChildProcess chromium("/usr/bin/chromium", {{"HOME", root.string()}, {"PATH", "/usr/bin:/bin"}}, "",
                        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + (root / "profile-chromium").string(), "--window-size=800,700",
                         "--screenshot=" + shot, "file://" + (root / "page.html").string()});
  ASSERT_EQ(chromium.wait(std::chrono::seconds(90)), 0) << chromium.output();
  EXPECT_EQ(runCapturing({"/usr/bin/zbarimg", "--nodbus", "--raw", "-q", "-Sbinary", shot}), qrPayload(config));
  EXPECT_NE(page.find("Pair Hash: " + sha256Prefix12(config.PairID)), std::string::npos);
  // A process that is not this account's (here: not one that wine can name)
  // is told that the page is not for it, and gets nothing of the record.
  const std::string refused = runCapturing({"/usr/bin/curl", "-s", "-w", " %{http_code}", "http://127.0.0.1:47892/"});
  EXPECT_EQ(refused, "This page is shown only to the account that runs Wickerlane.\n 403");
  // The console program's own texts.
  EXPECT_NE(page.find("<title>Wickerlane for Windows</title>"), std::string::npos);
  EXPECT_NE(page.find("Keep the Wickerlane console window open while working.<br>Screenshots land straight on "
                      "Ctrl+V and in Downloads\\Wickerlane."),
            std::string::npos)
      << page;
}

// The windowless program's page needs no console window kept open. (Out of
// wine's virtual desktop: a Windows program's connection made there has been
// seen to leave the next test's clipboard unusable.)
TEST_F(WindowsProgram, TheWindowlessProgramsPageNeedsNoConsoleKeptOpen) {
  auto program = start(true, {}, "wickerlanew.exe");
  ASSERT_TRUE(test::waitForPort(47892, std::chrono::seconds(30)));
  const std::string page = fetchPage();
  EXPECT_TRUE(page.starts_with("200\n")) << page;
  EXPECT_NE(page.find("<title>Wickerlane for Windows</title>"), std::string::npos);
  EXPECT_NE(page.find("Keep Wickerlane running while working.<br>Screenshots land straight on Ctrl+V and in "
                      "Downloads\\Wickerlane."),
            std::string::npos)
      << page;
}

// --help names the pairing record where it really is (a user who deletes
// what it names pairs anew) and the pictures folder.
TEST_F(WindowsProgram, HelpNamesThePairingRecordWhereItIs) {
  auto help = start(true, {}, "wickerlane.exe", /*portFree=*/true, {"--help"});
  EXPECT_EQ(help->wait(std::chrono::seconds(30)), 0);
  const std::string out = help->output();
  EXPECT_NE(out.find("  " + windowsPath(appData / "Wickerlane" / "pairing.json") +
                     "  the pairing record (delete it to pair anew)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Downloads\\Wickerlane  saved pictures\n"), std::string::npos) << out;
}

TEST_F(WindowsProgram, TakesAnItemFromTheRelayAndDeletesIt) {
  test::FirebaseStandIn standIn;
  const Bytes key = test::testKey(42);
  const PairingConfig config{1, "pair-win", "mac-win", "Desk", encodeBase64(key), standIn.url(), "WEB-KEY"};
  writeFile(appData / "Wickerlane" / "pairing.json", pairingFileText(config));
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  standIn.addEntry("relay-1", test::sealEnvelopes(key, {{"relay-1", "link", "https://example.org/x", "", "", nowMs}})[0]);

  auto program = start(true, {"--set=WICKERLANE_IDENTITY_URL=" + standIn.identityUrl()});
  const std::string output = program->readLines(6, std::chrono::seconds(40));
  EXPECT_NE(output.find("[RELAY] link copied to clipboard: https://example.org/x\n"), std::string::npos) << output;
  for (int i = 0; i < 200 && !standIn.inbox().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(standIn.inbox().empty());
  EXPECT_EQ(clipboardText(), "https://example.org/x");
  const auto log = standIn.log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].as_object().at("query").as_string(), "key=WEB-KEY");
  EXPECT_EQ(log[1].as_object().at("path").as_string().subview().substr(0, 24), "/pairs/pair-win/members/");
}

}  // namespace
}  // namespace wickerlane
