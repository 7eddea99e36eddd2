#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "delivery/desktop_actions.h"
#include "platform/console.h"

namespace wickerlane::testing {

// Records every desktop action; thread-safe.
class RecordingDesktop final : public DesktopActions {
 public:
  void copyTextWindows(std::string_view text) override { record("text", std::string(text)); }
  void copyImageWindows(const std::filesystem::path& path) override { record("image", path.string()); }
  void openBrowser(std::string_view url) override { record("browser", std::string(url)); }

  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string what, std::string arg) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::move(what), std::move(arg));
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Collects console lines; thread-safe.
class RecordingConsole {
 public:
  platform::LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace wickerlane::testing
