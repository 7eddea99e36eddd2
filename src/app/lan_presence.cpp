#include "app/lan_presence.h"

#include "pairing/lan_tag.h"

namespace wickerlane {

LanPresence::LanPresence(platform::LanAnnouncer& announcer, Bytes pairingKey, std::uint16_t port, Now now,
                         WaitUntil waitUntil)
    : announcer_(announcer), key_(std::move(pairingKey)), port_(port), now_(std::move(now)),
      waitUntil_(std::move(waitUntil)) {}

LanPresence::~LanPresence() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_all();
  if (task_.joinable()) task_.join();
}

void LanPresence::start() {
  std::call_once(started_, [this] { task_ = std::jthread([this] { run(); }); });
}

bool LanPresence::waitUntil(std::chrono::system_clock::time_point deadline) {
  if (waitUntil_) return waitUntil_(deadline);
  std::unique_lock lock(mutex_);
  return !woken_.wait_until(lock, deadline, [this] { return stopping_; });
}

void LanPresence::run() {
  do {
    const auto day = utcDay(now_());
    const std::string tag = lanTag(key_, day);
    announcer_.announce({lanInstanceName(tag), kLanServiceType, port_, lanTxt(tag)});
    // At midnight UTC the tag changes; a little after it, so that a clock
    // that is early by a moment does not announce the old one again.
  } while (waitUntil(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      utcDay(now_()) + std::chrono::days(1) + std::chrono::seconds(1))));
}

}  // namespace wickerlane
