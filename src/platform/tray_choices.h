#pragma once

#include <atomic>
#include <filesystem>

#include "platform/files.h"

namespace wickerlane::platform {

// The tray menu's choices that last between runs, one "name=off" line each
// for what the user turned off in a file of the user's own (what is not
// named is on). A choice that cannot be kept lasts for this run.
class TrayChoices {
 public:
  explicit TrayChoices(std::filesystem::path file, FileSystem& files = systemFiles());

  // Read by the notifier's task as the tray's task sets it.
  bool notifications() const { return notifications_.load(); }
  void setNotifications(bool on);
  // Windows' Run value is written while this is on; the tray's task only.
  bool startAtLogin() const { return startAtLogin_; }
  void setStartAtLogin(bool on);

 private:
  void save();

  const std::filesystem::path file_;
  FileSystem& files_;
  std::atomic<bool> notifications_{true};
  bool startAtLogin_ = true;
};

}  // namespace wickerlane::platform
