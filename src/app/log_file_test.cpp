#include "app/log_file.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace wickerlane {
namespace {

using test::readFile;
using test::TempDir;

TEST(LogFile, AppendsWholeLinesAndKeepsOneOlderFileWithinTheBound) {
  TempDir dir;
  const auto file = dir / "logs" / "wickerlane.log";
  EXPECT_EQ(LogFile::olderFile(file), dir / "logs" / "wickerlane.old.log");
  {
    LogFile log(file, 40, {});
    log.write("first line of twenty\n");  // 21 bytes; the folder is made
    log.write("second line, 19 b.\n");    // 40 in all: still fits
    EXPECT_EQ(readFile(file), "first line of twenty\nsecond line, 19 b.\n");
    log.write("third\n");  // would pass the bound: the file is set aside
    EXPECT_EQ(readFile(LogFile::olderFile(file)), "first line of twenty\nsecond line, 19 b.\n");
    EXPECT_EQ(readFile(file), "third\n");
  }
  // A later run appends, counting what is there.
  LogFile again(file, 40, {});
  again.write(std::string(30, 'x') + "\n");
  EXPECT_EQ(readFile(file), "third\n" + std::string(30, 'x') + "\n");
  again.write("fourth\n");
  EXPECT_EQ(readFile(LogFile::olderFile(file)), "third\n" + std::string(30, 'x') + "\n");
  EXPECT_EQ(readFile(file), "fourth\n");
  // A line longer than the bound is still written whole, alone.
  again.write(std::string(50, 'y') + "\n");
  EXPECT_EQ(readFile(file), std::string(50, 'y') + "\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "logs"), std::filesystem::directory_iterator()), 2);
}

TEST(LogFile, BeginsEachLineWithTheLocalDateAndTime) {
  TempDir dir;
  const auto file = dir / "wickerlane.log";
  {
    LogFile log(file, 1 << 20, [] { return std::string("2026-12-17 09:05:07 "); });
    log.write("[LOCAL] text copied to clipboard\n");
  }
  EXPECT_EQ(readFile(file), "2026-12-17 09:05:07 [LOCAL] text copied to clipboard\n");
  const std::string now = localTimeStamp();
  ASSERT_EQ(now.size(), 20u) << now;
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(now[i], '-') << now;
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[13], ':');
  EXPECT_EQ(now.back(), ' ');
}

}  // namespace
}  // namespace wickerlane
