/*
 * Reads the file once when made and rewrites it whole after each setter; a file that is missing,
 * unreadable or over 4096 bytes counts as empty, so both choices start on.
 */
#include "platform/tray_choices.h"

#include <string>

#include "platform/files.h"

namespace wickerlane::platform {
namespace {

constexpr std::size_t kChoicesLimitBytes = 4096;

}  // namespace

TrayChoices::TrayChoices(std::filesystem::path file, FileSystem& files) : file_(std::move(file)), files_(files) {
  const std::string text = files_.readWholeFile(file_, kChoicesLimitBytes).value_or("");
  // A choice is off only when its exact line, newline included, is present.
  notifications_ = text.find("notifications=off\n") == std::string::npos;
  startAtLogin_ = text.find("start-at-login=off\n") == std::string::npos;
}

void TrayChoices::setNotifications(bool on) {
  notifications_ = on;
  save();
}

void TrayChoices::setStartAtLogin(bool on) {
  startAtLogin_ = on;
  save();
}

void TrayChoices::save() {
  std::string text;
  // Only choices that are off are written, so both on leaves an empty file.
  if (!notifications_) text += "notifications=off\n";
  if (!startAtLogin_) text += "start-at-login=off\n";
  (void)files_.makeFolders(file_.parent_path(), 0700);
  (void)files_.replaceFile(file_, text, {.newFileMode = 0600});
}

}  // namespace wickerlane::platform
