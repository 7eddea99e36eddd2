#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/environment.h"
#include "platform/notifications.h"

namespace wickerlane::platform {

// What the tray icon shows and does.
struct TraySetup {
  std::string tooltip;                   // UTF-8, its lines apart by "\n"; cut to what the system shows
  std::filesystem::path picturesFolder;  // "Open pictures folder"
  std::function<void()> showPage;        // "Show pairing page" and a left click; the tray's task
  // "Quit", a close message, the end of the session: called on the tray's
  // task once the icon is gone; ends the process and never returns.
  std::function<void()> quit;
  bool notifications = true;  // false: no balloon, whatever the menu says
  EnvironmentLookup env;      // where the folder's program is found
  // Where the menu's choices are kept between runs (and upgrades): the
  // user's own data, like the pairing record, which an uninstall leaves.
  std::filesystem::path choicesFile;
};

// The icon in the notification area, with its menu ("Show pairing page",
// "Open pictures folder", "Start at login", "Notifications", "Quit"; a left
// click shows the page) and its tooltip, on a task of its own that sleeps
// until a message comes. It is also where notifications go, as the menu's
// "Notifications" choice allows: on Windows its own balloons (show() returns
// at once and never waits for the user; a balloon that is clicked opens its
// target), on Linux the desktop's notification service. The icon comes back
// when the taskbar (Windows) or the panel's StatusNotifierWatcher (Linux)
// is made anew.
class Tray : public NotificationService {
 public:
  // Shows `tooltip` from now on (as TraySetup's). Any task.
  virtual void setTooltip(std::string tooltip) = 0;
};

// The tray of the running program, or nullptr when it could not be made
// (Windows: no desktop; Linux: no session bus). On Linux the item waits on
// the bus for a panel to show it: with none, nothing shows.
std::unique_ptr<Tray> makeTray(TraySetup setup);

}  // namespace wickerlane::platform
