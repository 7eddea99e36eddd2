#pragma once

// wickerlane.exe and wickerlanew.exe under wine, started as a Windows user
// starts them, with the helpers that tests/wine builds for Windows:
// PowerShell's stand-in (it records its arguments and input and sets the
// Windows clipboard), a clipboard reader, a launcher that sets the Windows
// environment and a driver of the tray. Runs inside tests/wine/run-in-wine:
// a network namespace and wineserver of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "tests/child_process.h"
#include "tests/raw_http.h"
#include "tests/sealing.h"
#include "pairing/pairing_record.h"

namespace wickerlane::test {

inline const std::filesystem::path kWindowsDir = WICKERLANE_WINDOWS_DIR;
inline constexpr const char* kWine = "/usr/lib/wine/wine64";

// The Windows name of a Linux path: wine's drive Z: is the Linux root.
inline std::string windowsPath(const std::filesystem::path& path) {
  std::string out = "Z:" + path.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

inline std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

class WineProgram : public ::testing::Test {
 protected:
  WineProgram()
      : appData(root / "Roaming Gr\xc3\xbc\xc3\x9f" "e"),
        profile(root / "J\xc3\xb6rg \xc3\x9cser"),
        localAppData(root / "Local"),
        downloads(profile / "Downloads" / "Wickerlane"),
        record(root / "record"),
        stubs(root / "stubs"),
        work(root / "work"),
        unixBin(root / "bin") {
    for (const auto& folder : {appData, profile, localAppData, record, stubs, work, unixBin}) std::filesystem::create_directories(folder);
    std::filesystem::copy_file(kWindowsDir / "stubs" / "powershell.exe", stubs / "powershell.exe");
    // wine's rundll32 url.dll,FileProtocolHandler goes through winebrowser to
    // the Linux xdg-open.
    writeFile(unixBin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + (record / "browser").string() + "'\n");
    ::chmod((unixBin / "xdg-open").c_str(), 0755);
  }
  // The windowless program writes its start at login into the prefix: it
  // goes again, so that no later session starts a program of its own.
  ~WineProgram() override {
    ChildProcess forget(kWine, wineEnvironment(), "",
                        {"reg", "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                         "Wickerlane", "/f"});
    (void)forget.wait(std::chrono::seconds(60));
    stopWine();
  }

  // Starts wickerlane.exe (or `program`) with "AppData", LOCALAPPDATA,
  // USERPROFILE and PATH set at a Windows parent; PATH holds the stub's
  // folder first unless told not to.
  std::unique_ptr<ChildProcess> start(bool stubOnPath = true, std::vector<std::string> more = {},
                                      const std::string& program = "wickerlane.exe", bool portFree = true,
                                      const std::vector<std::string>& programArgs = {}) {
    std::vector<std::string> args = {
        windowsPath(kWindowsDir / "launch_with.exe"),
        "--cwd=" + windowsPath(work),
        "--set=APPDATA=" + windowsPath(appData),
        "--set=LOCALAPPDATA=" + windowsPath(localAppData),
        "--set=USERPROFILE=" + windowsPath(profile),
        "--set=PATH=" + (stubOnPath ? windowsPath(stubs) + ";" : std::string()) + "C:\\windows\\system32;C:\\windows",
        "--set=WICKERLANE_STUB_RECORD=" + windowsPath(record),
    };
    // The console program in a console of its own, as Explorer starts it.
    if (program == "wickerlane.exe") args.push_back("--new-console");
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("--");
    args.push_back(windowsPath(kWindowsDir / program));
    args.insert(args.end(), programArgs.begin(), programArgs.end());
    if (portFree) {
      EXPECT_TRUE(test::waitUntilPortFree(47892));
    }
    return std::make_unique<ChildProcess>(kWine, wineEnvironment(), "", args);
  }

  std::map<std::string, std::string> wineEnvironment() const {
    std::map<std::string, std::string> vars{{"WINEPREFIX", envOr("WINEPREFIX", "")},
            {"WINEDEBUG", "-all"},
            {"LC_ALL", "C.UTF-8"},
            {"HOME", envOr("HOME", "/root")},
            {"PATH", unixBin.string() + ":/usr/bin:/bin"}};
    if (!display.empty()) vars["DISPLAY"] = display;
    return vars;
  }

  // Runs a Windows helper of the tests to its end; its exit code.
  int runHelper(std::vector<std::string> args) {
    args.insert(args.begin(), windowsPath(kWindowsDir / args.front()));
    args.erase(args.begin() + 1);
    ChildProcess helper(kWine, wineEnvironment(), "", args);
    return helper.wait(std::chrono::seconds(60));
  }

  // The page as a Windows program of this account fetches it: its status,
  // a line feed and its body. (A Linux process is no Windows process whose
  // account wine can tell: it gets 403.)
  std::string fetchPage(const std::string& path = "/") {
    // In the tests' own wine environment (their display above all): a wine
    // program started without it would start the prefix's desktop without
    // one.
    ChildProcess fetch(kWine, wineEnvironment(), "", {windowsPath(kWindowsDir / "http_get.exe"), "47892", path});
    fetch.wait(std::chrono::seconds(60));
    return fetch.output();
  }

  std::string clipboardText() {
    return runCapturing({kWine, windowsPath(kWindowsDir / "clipboard_text.exe")});
  }

  // What the stand-ins recorded in `file`, once it is there (10 s at most).
  std::string recordedOnce(const std::string& file) {
    for (int i = 0; i < 200 && recorded(file) == "<none>"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return recorded(file);
  }

  std::string recorded(const std::string& file) {
    return std::filesystem::exists(record / file) ? readFile(record / file) : "<none>";
  }

  std::string post(const std::string& body) {
    writeFile(root / "body.json", body);
    // curl's "@file" form; built with append, which GCC 12 does not
    // mistake for an overlapping copy (-Wrestrict) as it does "@" + text.
    const std::string data = std::string("@").append((root / "body.json").string());
    return runCapturing({"/usr/bin/curl", "-s", "--data-binary", data, "http://127.0.0.1:47892/handoff"});
  }

  PairingConfig storedRecord() {
    return parsePairingConfig(readFile(appData / "Wickerlane" / "pairing.json")).value();
  }

  // Ends the prefix's wine processes and waits until its server has gone:
  // a program started while the old server is still going away fails to
  // start at all.
  static void stopWine() {
    (void)std::system("/usr/lib/wine/wineserver -k >/dev/null 2>&1; /usr/lib/wine/wineserver -w >/dev/null 2>&1");
  }

  TempDir temp;
  std::filesystem::path root = temp.path();
  std::filesystem::path appData, profile, localAppData, downloads, record, stubs, work, unixBin;
  std::string display;  // an X display for wine's desktop; none by default
};


}  // namespace wickerlane::test
