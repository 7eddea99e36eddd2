#include "app/console_writer.h"

namespace wickerlane {

std::string droppedLinesLine(std::size_t count) {
  std::string line = "(";  // appended in place: GCC 12 warns falsely of "(" + a temporary
  line += std::to_string(count);
  line += count == 1 ? " line" : " lines";
  line += " dropped: the console was not being read)\n";
  return line;
}

ConsoleWriter::ConsoleWriter(platform::LineSink console, std::size_t maxLines, std::size_t maxBytes)
    : console_(std::move(console)), maxLines_(maxLines), maxBytes_(maxBytes), writer_([this] { run(); }) {}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
}

void ConsoleWriter::write(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= maxLines_ || queuedBytes_ + line.size() > maxBytes_) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      // Where the dropped lines would have stood; it may pass the bound by
      // this one line.
      std::string notice = droppedLinesLine(dropped_);
      queuedBytes_ += notice.size();
      queue_.push_back(std::move(notice));
      dropped_ = 0;
    }
    queuedBytes_ += line.size();
    queue_.emplace_back(line);
  }
  ready_.notify_one();
}

void ConsoleWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and all written
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    console_(line);  // may block for as long as the console is not read
    lock.lock();
    writing_ = false;
    queuedBytes_ -= line.size();
    written_.notify_all();
  }
}

bool ConsoleWriter::waitUntilWritten(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return written_.wait_for(lock, limit, [&] { return queue_.empty() && !writing_; });
}

}  // namespace wickerlane
