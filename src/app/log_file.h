#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/console.h"

namespace wickerlane {

// About how large the log grows before it is set aside: a year of items for
// a steady user, and nothing a disk would notice.
inline constexpr std::uint64_t kLogFileLimitBytes = 1u << 20;

// "2026-12-17 17:32:38 ": the local date and time that begins each line of
// the log.
std::string localTimeStamp();

// The console lines of a program that has no console: appended to `file`,
// each line written and flushed whole, each beginning with `stamp()`. When a line would take the file past
// `limitBytes`, the file becomes "<stem>.old<ext>" (replacing the one kept
// before) and a new one is begun, so that at most two are kept. A line that
// cannot be written is dropped. One task at a time (the console task).
class LogFile {
 public:
  explicit LogFile(std::filesystem::path file, std::uint64_t limitBytes = kLogFileLimitBytes,
                   std::function<std::string()> stamp = localTimeStamp);

  void write(std::string_view line);
  platform::LineSink sink() {
    return [this](std::string_view line) { write(line); };
  }

  // Where the older lines go.
  static std::filesystem::path olderFile(const std::filesystem::path& file);

 private:
  void open();

  const std::filesystem::path file_;
  const std::uint64_t limitBytes_;
  const std::function<std::string()> stamp_;
  std::ofstream out_;
  std::uint64_t size_ = 0;
};

}  // namespace wickerlane
