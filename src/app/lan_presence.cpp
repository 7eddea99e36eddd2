#include "app/lan_presence.h"

#include <condition_variable>

#include "pairing/lan_tag.h"

namespace wickerlane {

LanPresence::LanPresence(platform::LanAnnouncer& announcer, Bytes pairingKey, std::uint16_t port, Now now,
                         WaitUntil waitUntil)
    : announcer_(announcer), key_(std::move(pairingKey)), port_(port), now_(std::move(now)),
      waitUntil_(std::move(waitUntil)) {}

LanPresence::~LanPresence() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void LanPresence::start() {
  std::call_once(started_, [this] { task_ = std::jthread([this](std::stop_token stop) { run(stop); }); });
}

bool LanPresence::waitOnTheClock(std::chrono::system_clock::time_point deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

void LanPresence::run(std::stop_token stop) {
  do {
    const auto day = utcDay(now_());
    const std::string tag = lanTag(key_, day);
    announcer_.announce({lanInstanceName(tag), kLanServiceType, port_, lanTxt(tag)});
    // At midnight UTC the tag changes; a little after it, so that a clock
    // that is early by a moment does not announce the old one again.
  } while (waitUntil_(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                          utcDay(now_()) + std::chrono::days(1) + std::chrono::seconds(1)),
                      stop));
}

}  // namespace wickerlane
