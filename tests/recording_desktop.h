#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/clipboard.h"
#include "platform/console.h"

namespace wickerlane::test {

// Records every desktop action, each succeeding unless told to fail (with
// the message "the clipboard program failed"); thread-safe.
class RecordingDesktop final : public DesktopActions {
 public:
  Result<void> copyTextWindows(std::string_view text) override { return outcome(record("text", std::string(text))); }
  Result<void> copyImageWindows(const std::filesystem::path& path) override {
    return outcome(record("image", path.string()));
  }
  Result<void> copyImageBytes(std::span<const std::uint8_t> picture, std::string_view mimeType) override {
    return outcome(record("image bytes " + std::string(mimeType),
                          std::string(reinterpret_cast<const char*>(picture.data()), picture.size())));
  }
  bool openBrowser(std::string_view url) override { return record("browser", std::string(url)); }
  std::atomic<bool> failing{false};

  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static Result<void> outcome(bool succeeded) {
    if (succeeded) return {};
    return fail("the clipboard program failed");
  }
  bool record(std::string what, std::string arg) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(std::move(what), std::move(arg));
    return !failing;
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

}  // namespace wickerlane::test
