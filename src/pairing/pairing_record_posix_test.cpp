/*
 * Tests the pairing record on a real POSIX file system. It covers writing on first start and
 * loading on the next, file and folder modes under the umask, and modes kept across a replace but
 * narrowed to the owner. It checks that a FIFO, a device or a symbolic link at the record's path
 * is never read or written through, and that an unwritable location still yields a fresh record
 * each run.
 */
#include "pairing/pairing_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <functional>
#include <future>
#include <thread>

#include "tests/pairing_fixture.h"
#include "tests/test_support.h"
#include "common/base64.h"

namespace wickerlane {
namespace {

using test::countingRandom;
using test::PairingRecord;
using test::readFile;
using test::TempDir;
using test::writeFile;

// `lstat` does not follow links, so a link left at the path reports as a link, not as its target.
// A missing file gives 0, which fails every mode check.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(PairingRecord, FirstStartMakesAndWritesARecordThatTheNextStartLoads) {
  const PairingConfig made = loadOrCreateConfig(setup());
  EXPECT_EQ(made.ProtocolVersion, 1);
  // With bytes 00..0f, byte 6 becomes 0x46 and byte 8 becomes 0x88, which gives "4607" and "8809".
  EXPECT_EQ(made.PairID, "00010203-0405-4607-8809-0a0b0c0d0e0f");  // first from the source
  // The next 16 bytes, 10..1f: 0x16 becomes 0x46 and 0x18 becomes (0x18 & 0x3F) | 0x80 = 0x98.
  EXPECT_EQ(made.MacID, "10111213-1415-4617-9819-1a1b1c1d1e1f");
  EXPECT_EQ(made.MacName, "desk");
  EXPECT_EQ(made.RTDBUrl, "https://db.example");
  EXPECT_EQ(made.FirebaseAPIKey, "K");
  EXPECT_EQ(made.PairingKeyB64.size(), 44u);

  const std::string written = readFile(file());
  EXPECT_EQ(written, pairingFileText(made));
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  // `::umask(022)` sets the mask and returns the previous one, which is used to work out the
  // expected folder mode; under 022, 0755 stays 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(022)));

  // The second start loads the same record and leaves the file's bytes untouched.
  EXPECT_EQ(loadOrCreateConfig(setup()), made);
  EXPECT_EQ(readFile(file()), written);
  // Only the record file is left in the folder: no temporary file stays.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(PairingRecord, AReplacedFileKeepsItsModeWithinTheOwnersOnly) {
  // A read-only 0400 file stays 0400, while 0640 and 0666 lose their group and other bits and
  // become 0600.
  const std::pair<mode_t, mode_t> cases[] = {{0400, 0400}, {0600, 0600}, {0640, 0600}, {0666, 0600}};
  for (const auto& [before, after] : cases) {
    // Text that is not JSON forces a new record over an existing file, so the replace's mode
    // handling is what gets checked.
    writeFile(file(), "not json");
    ASSERT_EQ(::chmod(file().c_str(), before), 0);
    (void)loadOrCreateConfig(setup());
    EXPECT_EQ(modeOf(file()) & 0777, after) << std::oct << before;
    // Removed so each case starts from a freshly planted file.
    std::filesystem::remove(file());
  }
}

TEST_F(PairingRecord, OnlyARegularFileIsReadAndTheNewRecordIsTheOwnersAlone) {
  std::filesystem::create_directories(file().parent_path());
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto unrelated = dir / "notes.txt";
  writeFile(unrelated, "my own notes, not a record");
  ASSERT_EQ(::chmod(unrelated.c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  // Each plant puts something other than a regular file at the record's path; the link targets
  // live outside it.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"a link to a FIFO", [&] { std::filesystem::create_symlink(fifo, file()); }},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file()); }},
      {"a link to someone's 0644 file", [&] { std::filesystem::create_symlink(unrelated, file()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file());
    c.plant();
    // Opening a FIFO for reading blocks until a writer appears, so the load runs on its own thread
    // with a 10-second limit. A hang becomes a failure instead of a stalled test run.
    auto made = std::async(std::launch::async, [&] { return loadOrCreateConfig(setup()); });
    if (made.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "start-up waits for a writer";
      // A writer that comes and goes lets the reader go.
      const int writer = ::open(file().c_str(), O_RDWR | O_NONBLOCK);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(writer);
      made.wait();
      continue;
    }
    const PairingConfig config = made.get();
    EXPECT_EQ(config.PairID.size(), 36u);
    // Because `modeOf` uses `lstat`, this shows the link itself was replaced by a regular file,
    // not written through.
    EXPECT_TRUE(S_ISREG(modeOf(file())));
    EXPECT_EQ(modeOf(file()) & 0777, 0600u);
    EXPECT_EQ(readFile(file()), pairingFileText(config));
  }
  // The targets of the links are left exactly as they were: the FIFO, the notes' text and their
  // 0644 mode.
  EXPECT_TRUE(S_ISFIFO(modeOf(fifo)));
  EXPECT_EQ(readFile(unrelated), "my own notes, not a record");
  EXPECT_EQ(modeOf(unrelated) & 0777, 0644u);
}

TEST_F(PairingRecord, FoldersAndTheRecordHonourTheUmask) {
  // The record is 0600 under every mask. Folders are 0755 minus the mask: 0700 under 077 and 0750
  // under 027.
  const std::pair<mode_t, std::pair<mode_t, mode_t>> cases[] = {{077, {0700, 0600}}, {0, {0755, 0600}}, {027, {0750, 0600}}};
  for (const auto& [mask, modes] : cases) {
    TempDir home;
    const mode_t previous = ::umask(mask);
    (void)loadOrCreateConfig({home / "config", "h", "", "", countingRandom()});
    ::umask(previous);
    const auto record = pairingFilePath(home / "config");
    // Both the app-data folder and the "Wickerlane" folder inside it are made with the same mode.
    EXPECT_EQ(modeOf(home / "config") & 0777, modes.first) << std::oct << mask;
    EXPECT_EQ(modeOf(record.parent_path()) & 0777, modes.first) << std::oct << mask;
    EXPECT_EQ(modeOf(record) & 0777, modes.second) << std::oct << mask;
  }
}

TEST_F(PairingRecord, UnwritableFolderServesEachRunWithAFreshRecord) {
  // A file where the folder belongs: the folder cannot be made, the read and
  // the write fail, and the caller is told.
  writeFile(dir.path() / "config" / "Wickerlane", "in the way");
  const LoadedPairing loaded = loadOrCreatePairing(setup());
  EXPECT_TRUE(loaded.notKept);
  const PairingConfig first = loaded.config;
  PairingSetup other = setup();
  // A different source. The counting one would rebuild the same IDs, so only a change in the
  // source shows that nothing was kept between runs.
  other.random = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0xAB); };
  const PairingConfig second = loadOrCreateConfig(other);
  EXPECT_NE(first.PairID, second.PairID);
  // The file in the folder's place is never overwritten.
  EXPECT_EQ(readFile(dir.path() / "config" / "Wickerlane"), "in the way");

  // A folder where the file belongs: unreadable and unwritable.
  TempDir other2;
  // Makes a directory named "pairing.json" at the record's own path.
  std::filesystem::create_directories(pairingFilePath(other2.path()));
  const PairingConfig third = loadOrCreateConfig({other2.path(), "h", "", "", countingRandom()});
  EXPECT_EQ(third.PairID.size(), 36u);
  EXPECT_TRUE(std::filesystem::is_directory(pairingFilePath(other2.path())));
}

}  // namespace
}  // namespace wickerlane
