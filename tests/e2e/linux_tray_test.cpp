// The tray icon on Linux, against a real StatusNotifierWatcher (the panel's
// side, from status-notifier-item-utils) on a private session bus, driven
// through busctl as a panel drives it. No user manager runs here, so
// systemctl is a stand-in that keeps the unit's "enabled" as a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "pairing/pairing_record.h"
#include "tests/child_process.h"
#include "tests/e2e/session_bus.h"
#include "tests/raw_http.h"
#include "tests/sealing.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::NotificationDaemon;
using test::readFile;
using test::SessionBus;
using test::TempDir;
using test::writeFile;

// The address xdg-open is expected to be handed for the pairing page; the recorded "opened" lines
// are compared with it.
constexpr const char* kPage = "http://127.0.0.1:47892";

// Polls `condition` every 20 ms until it holds or the deadline passes. The condition is checked
// before the deadline, so it runs at least once even with a zero timeout. The default of 10 s
// gives about 500 polls.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class LinuxTray : public ::testing::Test {
 protected:
  // Members are built before this body runs, so `record`, `data` and `home` already exist when the
  // scripts and files below name paths inside them.
  LinuxTray() {
    // Swallows whatever the program copies, so copying succeeds without a display.
    writeFile(bin / "xclip", "#!/bin/sh\n/bin/cat > /dev/null\n");
    // Appends each opened target to record/opened, one per line; tests count these lines to see
    // what the program opened and in what order.
    writeFile(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> " + (record / "opened").string() + "\n");
    // `systemctl --user --quiet VERB wickerlane.service`, recorded.
    writeFile(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> " + (record / "systemctl").string() +
                                     "\ncase \"$3\" in\n"
                                     "  is-enabled) [ -e " + unitEnabled().string() + " ] ;;\n"
                                     "  disable) /bin/rm -f " + unitEnabled().string() + " ;;\n"
                                     "esac\n");
    // PATH holds only `bin` (see env), so the program runs these scripts and no system tools of
    // the same names.
    for (const char* name : {"xclip", "xdg-open", "systemctl"}) ::chmod((bin / name).c_str(), 0755);
    // Pairs with "pair-t" under key 8; the tooltip test hashes "pair-t" to check the pair hash
    // shown.
    writeFile(home / ".config/Wickerlane/pairing.json",
              pairingFileText({1, "pair-t", "mac-t", "Desk", encodeBase64(key), "", ""}));
    // The icon, installed where the desktop looks for it by name.
    writeFile(data / "icons/hicolor/scalable/apps/wickerlane.svg", "<svg/>");
  }

  // std::map::merge leaves out any key already in `vars`, so `more` can add variables but cannot
  // override these five.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> vars{{"HOME", home.path().string()},
                                            {"PATH", bin.path().string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                            {"XDG_DATA_DIRS", data.path().string()},
                                            {"WICKERLANE_ANNOUNCE", "off"}};
    vars.merge(more);
    return vars;
  }
  // The port wait is EXPECT, not ASSERT: a failure is recorded, but the program is still returned
  // to the test.
  std::unique_ptr<ChildProcess> startProgram(std::map<std::string, std::string> more = {}) {
    auto program = std::make_unique<ChildProcess>(WICKERLANE_BINARY, env(std::move(more)));
    EXPECT_TRUE(test::waitForPort(47892));
    return program;
  }
  // emplace ends any watcher already held before starting a new one. The helper waits until the
  // watcher's well-known name is listed on the bus.
  void startWatcher() {
    watcher.emplace("/usr/bin/status-notifier-watcher",
                    std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                       {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_TRUE(eventually([&] { return bus.busctl({"list"}).find("org.kde.StatusNotifierWatcher") != std::string::npos; }))
        << "the watcher did not start";
  }
  // The name the tests expect the program's item to take on the bus; for pid 4242 it is
  // "org.kde.StatusNotifierItem-4242-1".
  static std::string itemName(const ChildProcess& program) {
    return "org.kde.StatusNotifierItem-" + std::to_string(program.pid()) + "-1";
  }
  // The items the watcher holds, as busctl prints them ("as 1 \"...\"").
  std::string registered() const {
    // busctl prints an empty list as "as 0\n", which the Quit and turned-off tests compare
    // against.
    return bus.busctl({"get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                       "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
  }
  std::string itemProperty(const ChildProcess& program, const std::string& name) const {
    return bus.busctl({"get-property", itemName(program), "/StatusNotifierItem", "org.kde.StatusNotifierItem", name});
  }
  // Puts the item's name, the /MenuBar path and the dbusmenu interface before `call`, so callers
  // pass only a method, its signature and its arguments.
  std::string menu(const ChildProcess& program, std::vector<std::string> call) const {
    call.insert(call.begin(), {"call", itemName(program), "/MenuBar", "com.canonical.dbusmenu"});
    return bus.busctl(std::move(call));
  }
  // Event takes an id, an event name, a variant (here an empty string) and a timestamp. An empty
  // reply means the call returned no value and did not fail.
  void click(const ChildProcess& program, int id) const {
    EXPECT_EQ(menu(program, {"Event", "isvu", std::to_string(id), "clicked", "s", "", "0"}), "");
  }
  // A check's toggle-state, "0" or "1".
  std::string checked(const ChildProcess& program, int id) const {
    // Asks for one property of one id. For output ending "... i 1\n", find_last_not_of(" \n")
    // lands on the '1', so this returns "1".
    const std::string out = menu(program, {"GetGroupProperties", "aias", "1", std::to_string(id), "1", "toggle-state"});
    return out.substr(out.find_last_not_of(" \n"), 1);
  }
  // Splits the file at newlines; the tests use the count as the number of recorded calls.
  std::vector<std::string> lines(const std::filesystem::path& file) const {
    std::vector<std::string> out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The systemctl script reports the unit as enabled while this file exists, and deletes it on
  // disable.
  std::filesystem::path unitEnabled() const { return record / "unit-enabled"; }
  std::filesystem::path autostartEntry() const { return home / ".config/autostart/wickerlane.desktop"; }

  // Members are destroyed in reverse order, so the watcher's process ends before the session bus
  // it is attached to.
  TempDir home, bin, record, data;
  Bytes key = test::testKey(8);
  SessionBus bus;
  std::optional<ChildProcess> watcher;
};

// The menu's ids, in order; 3 and 6 are separators.
enum : int { kShowPage = 1, kOpenFolder = 2, kStartAtLogin = 4, kNotifications = 5, kQuit = 7 };

TEST_F(LinuxTray, TheItemRegistersWithTheWatcherShowingItsNameHashIconAndMenu) {
  // Every later busctl call needs this bus, so the test stops here without it.
  ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
  startWatcher();
  const auto program = startProgram();
  ASSERT_TRUE(eventually([&] { return registered().find(itemName(*program)) != std::string::npos; })) << registered();
  EXPECT_EQ(itemProperty(*program, "Title"), "s \"Wickerlane\"\n");
  EXPECT_EQ(itemProperty(*program, "Status"), "s \"Active\"\n");
  EXPECT_EQ(itemProperty(*program, "IconName"), "s \"wickerlane\"\n");
  EXPECT_EQ(itemProperty(*program, "Menu"), "o \"/MenuBar\"\n");
  // The title line names the desktop (busctl shows the dash in octal).
  EXPECT_EQ(itemProperty(*program, "ToolTip"),
            "(sa(iiay)ss) \"wickerlane\" 0 \"Wickerlane \\342\\200\\224 Desk\" \"Pair Hash: " + sha256Prefix12("pair-t") +
                "\"\n");
  // Four sizes, each width by height by four bytes.
  const std::string pixmaps = itemProperty(*program, "IconPixmap");
  // The array count 4 and the first 16×16 entry (16·16·4 = 1024 bytes) must come first; the other
  // sizes may appear anywhere, e.g. 22·22·4 = 1936.
  EXPECT_TRUE(pixmaps.starts_with("a(iiay) 4 16 16 1024 ")) << pixmaps.substr(0, 40);
  for (const char* size : {" 22 22 1936 ", " 32 32 4096 ", " 48 48 9216 "}) {
    EXPECT_NE(pixmaps.find(size), std::string::npos) << size;
  }
  // Parent 0, depth -1 (the whole tree), no property filter; "--" keeps busctl from reading -1 as
  // an option.
  const std::string layout = menu(*program, {"GetLayout", "iias", "--", "0", "-1", "0"});
  std::size_t at = 0;
  // Each entry is searched for after the previous match, so the entries must appear in this order.
  // That is how toggle-state 0 is tied to Start at login and 1 to Notifications.
  for (const char* entry : {"\"label\" s \"Show pairing page\"", "\"label\" s \"Open pictures folder\"",
                            "\"type\" s \"separator\"", "\"label\" s \"Start at login\"", "\"toggle-state\" i 0",
                            "\"label\" s \"Notifications\"", "\"toggle-state\" i 1", "\"type\" s \"separator\"",
                            "\"label\" s \"Quit\""}) {
    const auto found = layout.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry << " after " << at << " in " << layout;
    at = found + 1;
  }
  // One property, as a host asks for it.
  EXPECT_EQ(menu(*program, {"GetProperty", "is", "1", "label"}), "v s \"Show pairing page\"\n");
  EXPECT_EQ(menu(*program, {"GetProperty", "is", "5", "toggle-state"}), "v i 1\n");
  // The item has no icon-name property, so asking for it fails.
  EXPECT_NE(menu(*program, {"GetProperty", "is", "5", "icon-name"}).find("Call failed"), std::string::npos);
  // A leaf has no children; an id that is not there is an error.
  EXPECT_EQ(menu(*program, {"GetLayout", "iias", "--", "7", "-1", "1", "label"}),
            "u(ia{sv}av) 1 7 1 \"label\" s \"Quit\" 0\n");
  // No item has id 9; the highest id is 7.
  EXPECT_NE(menu(*program, {"GetLayout", "iias", "--", "9", "-1", "0"}).find("Call failed"), std::string::npos);
}

TEST_F(LinuxTray, TheMenuAndAClickOpenThePageAndThePicturesFolder) {
  ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
  startWatcher();
  const auto program = startProgram();
  // The program opens the pairing page once on its own at start, before any click.
  ASSERT_TRUE(eventually([&] { return lines(record / "opened").size() == 1; }));  // the page, at start
  click(*program, kShowPage);
  ASSERT_TRUE(eventually([&] { return lines(record / "opened").size() == 2; }));
  // Activate, as a panel sends it for a click on the icon at (10, 10), opens the page a third
  // time.
  EXPECT_EQ(bus.busctl({"call", itemName(*program), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                        "ii", "10", "10"}),
            "");
  ASSERT_TRUE(eventually([&] { return lines(record / "opened").size() == 3; }));
  // Several at once, as EventGroup brings them: the folder, and an id not
  // there, which is named back.
  EXPECT_EQ(menu(*program, {"EventGroup", "a(isvu)", "2", "2", "clicked", "s", "", "0", "42", "clicked", "s", "", "0"}),
            "ai 1 42\n");
  ASSERT_TRUE(eventually([&] { return lines(record / "opened").size() == 4; }));
  const std::string folder = (home / "Downloads/Wickerlane").string();
  EXPECT_EQ(lines(record / "opened"), (std::vector<std::string>{kPage, kPage, kPage, folder}));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // Hovering is no click.
  EXPECT_EQ(menu(*program, {"Event", "isvu", "1", "hovered", "s", "", "0"}), "");
  // Gives a mistaken open time to land before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(lines(record / "opened").size(), 4u);
}

TEST_F(LinuxTray, StartAtLoginIsCheckedWhileTheAutostartEntryOrTheUnitStartsItAndOffRemovesWhichever) {
  ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
  startWatcher();
  const auto program = startProgram();
  // Unchecked at first: there is no autostart entry, and the unit-enabled file is absent.
  EXPECT_EQ(checked(*program, kStartAtLogin), "0");
  // On: the autostart entry, starting this very program quietly.
  click(*program, kStartAtLogin);
  ASSERT_TRUE(eventually([&] { return checked(*program, kStartAtLogin) == "1"; }));
  const auto entry = lines(autostartEntry());
  EXPECT_NE(std::find(entry.begin(), entry.end(),
                      std::string("Exec=env WICKERLANE_OPEN_PAGE=new-pair WICKERLANE_LINES=brief \"") +
                          WICKERLANE_BINARY + "\""),
            entry.end())
      << readFile(autostartEntry());
  // Off: the entry goes, and the unit is disabled (it was not enabled).
  click(*program, kStartAtLogin);
  ASSERT_TRUE(eventually([&] { return checked(*program, kStartAtLogin) == "0"; }));
  EXPECT_FALSE(std::filesystem::exists(autostartEntry()));
  // The unit enabled behind the tray's back: seen when the menu opens.
  writeFile(unitEnabled(), "");
  // AboutToShow answers true when the menu changed since it was last shown; the second call
  // answers false because nothing changed in between.
  EXPECT_EQ(menu(*program, {"AboutToShow", "i", "0"}), "b true\n");
  EXPECT_EQ(checked(*program, kStartAtLogin), "1");
  EXPECT_EQ(menu(*program, {"AboutToShow", "i", "0"}), "b false\n");
  click(*program, kStartAtLogin);
  ASSERT_TRUE(eventually([&] { return checked(*program, kStartAtLogin) == "0"; }));
  EXPECT_FALSE(std::filesystem::exists(unitEnabled()));
  const auto calls = lines(record / "systemctl");
  // The record shows the program called disable, which made the script delete unit-enabled.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "--user --quiet disable wickerlane.service"), calls.end());
  // An entry the desktop's settings turned off does not count.
  writeFile(autostartEntry(), "[Desktop Entry]\nType=Application\nExec=wickerlane\nHidden=true\n");
  EXPECT_EQ(menu(*program, {"AboutToShow", "i", "0"}), "b false\n");
  EXPECT_EQ(checked(*program, kStartAtLogin), "0");
}

TEST_F(LinuxTray, NotificationsTurnedOffStayOffAcrossARestartAndStillGoToTheSessionsService) {
  ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
  startWatcher();
  NotificationDaemon notifications(bus, NotificationDaemon::Mode::answers);
  ASSERT_FALSE(notifications.address().empty());
  auto post = [&](const char* id) {
    return test::postHandoff(test::sealEnvelopes(key, {{id, "text", "hello"}})[0], std::chrono::seconds(10));
  };
  {
    const auto program = startProgram();
    ASSERT_EQ(post("t1"), R"({"ok":true})");
    // The first hand-off, with notifications on, is shown through the session bus's notification
    // service.
    ASSERT_EQ(notifications.calls(1).size(), 1u);  // the session's own service shows it
    click(*program, kNotifications);
    ASSERT_TRUE(eventually([&] { return checked(*program, kNotifications) == "0"; }));
    ASSERT_EQ(post("t2"), R"({"ok":true})");
    // After turning notifications off, a second hand-off adds no call within 300 ms: the count
    // stays at 1.
    EXPECT_EQ(notifications.calls(2, std::chrono::milliseconds(300)).size(), 1u);
  }
  // The old program must release the port first; otherwise the wait in startProgram could be met
  // by the process that is ending.
  ASSERT_TRUE(test::waitUntilPortFree(47892, std::chrono::seconds(10)));
  const auto program = startProgram();
  // The new process starts with notifications still unchecked.
  EXPECT_EQ(checked(*program, kNotifications), "0");
  ASSERT_EQ(post("t3"), R"({"ok":true})");
  EXPECT_EQ(notifications.calls(2, std::chrono::milliseconds(300)).size(), 1u);
  click(*program, kNotifications);
  ASSERT_TRUE(eventually([&] { return checked(*program, kNotifications) == "1"; }));
  ASSERT_EQ(post("t4"), R"({"ok":true})");
  // Turned back on, the fourth hand-off brings the count to 2.
  EXPECT_EQ(notifications.calls(2).size(), 2u);
}

TEST_F(LinuxTray, QuitTakesTheIconAwayAndEndsTheProgramWithThePortFree) {
  ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
  startWatcher();
  auto program = startProgram();
  ASSERT_TRUE(eventually([&] { return registered().find(itemName(*program)) != std::string::npos; }));
  click(*program, kQuit);
  // Quit must end the program with exit status 0 within 10 s.
  EXPECT_EQ(program->wait(std::chrono::seconds(10)), 0) << program->output();
  EXPECT_TRUE(eventually([&] { return registered() == "as 0\n"; })) << registered();
  // No connection is accepted on the port once the program has ended.
  EXPECT_FALSE(test::RawClient(47892).connected());
}

TEST_F(LinuxTray, AWatcherThatComesLaterGetsTheItemAndWithoutOneTheProgramRunsAsBefore) {
  ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
  // No watcher is running yet; the program must still take hand-offs.
  const auto program = startProgram();
  ASSERT_EQ(test::postHandoff(test::sealEnvelopes(key, {{"w1", "text", "hello"}})[0], std::chrono::seconds(10)),
            R"({"ok":true})");
  // "rror" matches both "Error" and "error" anywhere in the output.
  EXPECT_EQ(program->output().find("rror"), std::string::npos) << program->output();
  startWatcher();
  EXPECT_TRUE(eventually([&] { return registered().find(itemName(*program)) != std::string::npos; })) << registered();
  // A panel restarted: its new watcher gets the item too.
  watcher.reset();
  startWatcher();
  EXPECT_TRUE(eventually([&] { return registered().find(itemName(*program)) != std::string::npos; })) << registered();
}

TEST_F(LinuxTray, TurnedOffThereIsNoItem) {
  ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
  startWatcher();
  const auto program = startProgram({{"WICKERLANE_TRAY", "off"}});
  // Gives the program time to register an item if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(registered(), "as 0\n");
  // No name containing StatusNotifierItem is on the bus at all, so the item is not merely left
  // unregistered but never created.
  EXPECT_EQ(bus.busctl({"list"}).find("StatusNotifierItem"), std::string::npos);
}

}  // namespace
}  // namespace wickerlane
