#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/picture_orientation.h"

namespace wickerlane::platform {

// The rows of a picture as they are written, top to bottom: the writer
// says how many are there; a reader waits for the ones it needs. Any task.
class ArrivingRows {
 public:
  // Rows [0, count) are written.
  void arrived(std::uint32_t count);
  // No more will come.
  void stopped();
  // Waits until rows [0, count) are written; false when they never will be.
  bool waitFor(std::uint32_t count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t rows_ = 0;
  bool stopped_ = false;
};

// The picture as one standard PNG (8-bit gray or RGB, every row filtered
// "up", fastest compression), encoded on `threads` tasks at once: the rows
// are cut into as many bands, each band filtered and deflated on its own and
// ended on a byte with a full flush, and the bands joined into one zlib
// stream whose Adler-32 is combined from theirs, as parallel gzip tools do.
// The bands cost a few hundred bytes each of compression. Any task.
// `arriving`, when given: the rows are still being written, top to bottom
// (a JPEG being decoded), and each band waits for its own, so that most of
// the encoding is done by the time the last row comes. Empty when the rows
// stopped coming before the last.
[[nodiscard]] std::string encodePng(const Pixels& pixels, unsigned threads, ArrivingRows* arriving = nullptr);

// The tasks a picture is encoded on here: the cores, at most 16.
unsigned pngEncodingThreads();

}  // namespace wickerlane::platform
