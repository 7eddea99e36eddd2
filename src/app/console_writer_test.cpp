#include "app/console_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <vector>

#include "tests/concurrent_test.h"

namespace wickerlane {
namespace {

// A console that records lines, and can be held (as a full pipe or a
// stopped terminal holds a write) until released.
class HeldConsole {
 public:
  platform::LineSink sink() {
    return [this](std::string_view line) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` lines have reached the console (entered, or written
  // once released); gives up after ten seconds, so that a fault fails the
  // test rather than hanging it.
  void waitUntilEntered(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }
  void waitUntilWritten(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<std::string> lines_;
};

CONCURRENT_TEST(ConsoleWriter, KeepsEachTasksLinesWholeAndInOrder) {
  HeldConsole console;
  {
    ConsoleWriter writer(console.sink());
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) writer.write(std::to_string(t) + ":" + std::to_string(i) + "\n");
      });
    }
  }  // everything queued is written before the writer goes
  std::map<int, int> next;
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    const int task = std::stoi(line), index = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_EQ(index, next[task]++) << line;
  }
}

CONCURRENT_TEST(ConsoleWriter, AConsoleThatIsNotReadHoldsUpNoWriterAndLosesOnlyWhatPassesTheBound) {
  HeldConsole console;
  console.hold();
  ConsoleWriter writer(console.sink(), 4);
  writer.write("0\n");
  console.waitUntilEntered(1);  // line 0 is being written, and stuck
  // None of these waits for the console: four are queued, five dropped.
  for (int i = 1; i < 10; ++i) writer.write(std::to_string(i) + "\n");
  console.release();
  console.waitUntilWritten(5);
  writer.write("10\n");  // room again: the count goes first, where the lines would have been
  console.waitUntilWritten(7);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"0\n", "1\n", "2\n", "3\n", "4\n",
                                                       "(5 lines dropped: the console was not being read)\n",
                                                       "10\n"}));
}

CONCURRENT_TEST(ConsoleWriter, BoundsTheQueuedBytesToo) {
  HeldConsole console;
  console.hold();
  ConsoleWriter writer(console.sink(), 100, 16);
  writer.write("first\n");
  console.waitUntilEntered(1);  // its 6 bytes are held while it is written
  writer.write("12345\n");     // 6 + 6: fits
  writer.write("123456\n");    // 12 + 7 > 16: dropped
  writer.write("1\n");         // 12 + 2: fits, after the count
  console.release();
  console.waitUntilWritten(4);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"first\n", "12345\n",
                                                       "(1 line dropped: the console was not being read)\n", "1\n"}));
}

CONCURRENT_TEST(ConsoleWriter, TellsWhenEveryQueuedLineIsWritten) {
  HeldConsole console;
  console.hold();
  ConsoleWriter writer(console.sink());
  writer.write("started\n");
  writer.write("quit\n");
  console.waitUntilEntered(1);
  // A console that is not read: the last line's wait ends at its limit.
  EXPECT_FALSE(writer.waitUntilWritten(std::chrono::milliseconds(20)));
  console.release();
  EXPECT_TRUE(writer.waitUntilWritten(std::chrono::seconds(10)));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"started\n", "quit\n"}));
}

}  // namespace
}  // namespace wickerlane
