#include "app/log_file.h"

#include <ctime>
#include <system_error>

namespace wickerlane {

std::string localTimeStamp() {
  // The C library's local time: the log is written on one task only.
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  char text[32];
  if (!local || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", local) == 0) return "";
  return text;
}

LogFile::LogFile(std::filesystem::path file, std::uint64_t limitBytes, std::function<std::string()> stamp)
    : file_(std::move(file)), limitBytes_(limitBytes), stamp_(std::move(stamp)) {}

std::filesystem::path LogFile::olderFile(const std::filesystem::path& file) {
  std::filesystem::path older = file;
  older.replace_filename(file.stem().native() + std::filesystem::path(".old").native() + file.extension().native());
  return older;
}

void LogFile::open() {
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  const auto size = std::filesystem::file_size(file_, ignored);
  size_ = ignored ? 0 : size;
  out_.open(file_, std::ios::binary | std::ios::app);
}

void LogFile::write(std::string_view text) {
  const std::string line = (stamp_ ? stamp_() : std::string()) + std::string(text);
  if (!out_.is_open()) open();
  if (size_ > 0 && size_ + line.size() > limitBytes_) {
    out_.close();
    std::error_code ignored;  // a log that cannot be set aside is begun anew in place
    std::filesystem::remove(olderFile(file_), ignored);
    std::filesystem::rename(file_, olderFile(file_), ignored);
    if (ignored) std::filesystem::resize_file(file_, 0, ignored);
    open();
  }
  if (!out_.is_open()) return;
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
  if (out_) {
    size_ += line.size();
  } else {
    out_.close();  // opened again, and tried again, with the next line
  }
}

}  // namespace wickerlane
