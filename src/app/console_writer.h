#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console.h"

namespace wickerlane {

// Lines waiting for the console at most: a console that nobody reads (a full
// pipe, a terminal stopped with Ctrl+S) holds no more than this, and lines
// beyond it are dropped.
inline constexpr std::size_t kConsoleQueueLines = 1024;
inline constexpr std::size_t kConsoleQueueBytes = 64u << 20;

// Writes console lines on a task of its own, so that no delivery ever waits
// for the console. Lines keep their order and stay whole. Past the bound,
// lines are dropped and counted; once there is room again, one line says
// how many went, where they would have stood. A failed write is ignored, as
// the console's own is.
class ConsoleWriter {
 public:
  explicit ConsoleWriter(platform::LineSink console, std::size_t maxLines = kConsoleQueueLines,
                         std::size_t maxBytes = kConsoleQueueBytes);
  // Writes what is queued, then stops. The program itself never stops it.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one whole line; returns at once. Any task.
  void write(std::string_view line);
  platform::LineSink sink() {
    return [this](std::string_view line) { write(line); };
  }
  // Waits until every line queued so far is written, or `limit` has passed;
  // true when all were. For a last line before the process ends. Any task.
  bool waitUntilWritten(std::chrono::milliseconds limit);

 private:
  void run();

  const platform::LineSink console_;
  const std::size_t maxLines_;
  const std::size_t maxBytes_;
  std::mutex mutex_;  // guards the queue, its size, the drop count and stopping_
  std::condition_variable ready_;
  std::condition_variable written_;  // a line was written
  bool writing_ = false;             // a line is out of the queue, being written
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t dropped_ = 0;  // since the last line that was queued
  bool stopping_ = false;
  std::jthread writer_;
};

// The line that stands for lines the console could not take.
std::string droppedLinesLine(std::size_t count);

}  // namespace wickerlane
