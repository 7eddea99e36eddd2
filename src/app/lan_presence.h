#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/bytes.h"
#include "platform/lan_announcer.h"

namespace wickerlane {

// The desktop announced on the local network (DNS-SD, "_wickerlane._tcp")
// while the hand-off's port is this program's: "Wickerlane" and a few digits
// of the day's tag as its name, the port, and the TXT strings "v=1" and
// "tag=<the day's tag>", announced anew at each UTC midnight, so that the
// paired phone recognises its desktop and nobody else can follow it.
class LanPresence {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // Waits until the deadline; false to stop announcing anew. Empty: the
  // presence's own wait on the system clock, which its destructor ends.
  using WaitUntil = std::function<bool(std::chrono::system_clock::time_point)>;

  LanPresence(platform::LanAnnouncer& announcer, Bytes pairingKey, std::uint16_t port,
              Now now = [] { return std::chrono::system_clock::now(); }, WaitUntil waitUntil = {});
  // Stops announcing anew (what was announced is the announcer's to
  // withdraw).
  ~LanPresence();
  LanPresence(const LanPresence&) = delete;
  LanPresence& operator=(const LanPresence&) = delete;

  // Announces, and keeps the tag the day's on a task of its own. Once the
  // port is this program's; later calls do nothing. Any task.
  void start();

 private:
  void run();
  bool waitUntil(std::chrono::system_clock::time_point deadline);

  platform::LanAnnouncer& announcer_;
  const Bytes key_;
  const std::uint16_t port_;
  const Now now_;
  const WaitUntil waitUntil_;
  std::once_flag started_;
  // A flag under a mutex, not std::stop_token: where GCC 12's library has no
  // futex (the Windows build), a stop callback's hand-over to the task that
  // ends it can miss its wake-up, and the destructor would wait for ever.
  std::mutex mutex_;  // guards stopping_
  std::condition_variable woken_;
  bool stopping_ = false;
  std::jthread task_;
};

}  // namespace wickerlane
