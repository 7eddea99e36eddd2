#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/console.h"

namespace wickerlane {

// About how large the log grows before it is set aside: a year of items for
// a steady user, and nothing a disk would notice.
inline constexpr std::uint64_t kLogFileLimitBytes = 1u << 20;

// The console lines of a program that has no console: appended to `file`,
// each line written and flushed whole. When a line would take the file past
// `limitBytes`, the file becomes "<stem>.old<ext>" (replacing the one kept
// before) and a new one is begun, so that at most two are kept. A line that
// cannot be written is dropped. One task at a time (the console task).
class LogFile {
 public:
  explicit LogFile(std::filesystem::path file, std::uint64_t limitBytes = kLogFileLimitBytes);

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
  std::ofstream out_;
  std::uint64_t size_ = 0;
};

}  // namespace wickerlane
