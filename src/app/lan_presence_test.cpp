/*
 * Tests LanPresence against a recording announcer: one test drives the clock through an injected
 * wait to check the midnight schedule, the other uses the presence's own wait and checks that the
 * destructor ends it.
 */
#include "app/lan_presence.h"

#include <gtest/gtest.h>

#include <numeric>

#include "pairing/lan_tag.h"

namespace wickerlane {
namespace {

using namespace std::chrono;

struct RecordingAnnouncer : platform::LanAnnouncer {
  void announce(const platform::LanService& s) override {
    std::lock_guard lock(mutex);
    announced.push_back(s);
  }
  void withdraw() override {}
  std::mutex mutex;
  std::vector<platform::LanService> announced;
};

TEST(LanPresence, AnnouncesTheDaysTagAndAnewAtEachUtcMidnight) {
  // Key bytes 0 to 31, so each day's tag is fixed and can be compared with known values.
  Bytes key(32);
  std::iota(key.begin(), key.end(), 0);
  RecordingAnnouncer announcer;
  system_clock::time_point now = sys_days(2026y / December / 17) + hours(21) + minutes(30);
  std::vector<system_clock::time_point> waitedUntil;
  {
    LanPresence presence(
        announcer, key, 47892, [&] { return now; },
        [&](system_clock::time_point deadline) {
          waitedUntil.push_back(deadline);
          now = deadline;
          return waitedUntil.size() < 3;
        });
    presence.start();
    presence.start();  // once only
  }
  // Each deadline is one second past a UTC midnight, as run adds to the next day.
  const auto midnight = [](sys_days d) { return time_point_cast<system_clock::duration>(d) + seconds(1); };
  EXPECT_EQ(waitedUntil, (std::vector<system_clock::time_point>{midnight(2026y / December / 18),
                                                                 midnight(2026y / December / 19),
                                                                 midnight(2026y / December / 20)}));
  ASSERT_EQ(announcer.announced.size(), 3u);
  // Only the first two tags are compared; the third announcement is counted but not checked.
  const char* tags[] = {"1cc438520f83f628", "795ae8ae99b95fdb", nullptr};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& s = announcer.announced[i];
    EXPECT_EQ(s.type, "_wickerlane._tcp");
    EXPECT_EQ(s.port, 47892);
    EXPECT_EQ(s.txt, lanTxt(tags[i]));
    EXPECT_EQ(s.name, lanInstanceName(tags[i]));
  }
}

TEST(LanPresence, StopsWaitingWhenItGoes) {
  RecordingAnnouncer announcer;
  {
    LanPresence presence(announcer, Bytes(32), 47892);
    presence.start();
  }  // not a day later
  EXPECT_EQ(announcer.announced.size(), 1u);
}

}  // namespace
}  // namespace wickerlane
