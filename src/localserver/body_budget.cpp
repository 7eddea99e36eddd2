/*
 * Counts the body bytes held overall and per host under one mutex, and grants a take only when
 * both bounds leave room. takeLocked is the shared check: take runs it once, and takeBy reruns it
 * after each give until the deadline.
 */
#include "localserver/body_budget.h"

namespace wickerlane {

std::size_t BodyBudget::HostHash::operator()(const platform::PeerAddress& a) const {
  std::size_t h = 0;
  for (const std::uint8_t b : a.bytes) h = h * 131 + b;
  return h;
}

bool BodyBudget::takeLocked(const platform::PeerAddress& host, std::size_t bytes) {
  // Subtracting from the bound cannot overflow: with bound 100, used 70 and bytes 40, 70 > 60 is
  // refused.
  if (bytes > bound_ || used_ > bound_ - bytes) return false;
  auto [entry, added] = byHost_.try_emplace(host, 0);
  if (bytes > perHostBound_ || entry->second > perHostBound_ - bytes) {
    // An entry made only for this check is erased, so the map holds only hosts that hold some
    // bytes.
    if (added) byHost_.erase(entry);
    return false;
  }
  entry->second += bytes;
  used_ += bytes;
  return true;
}

bool BodyBudget::take(const platform::PeerAddress& host, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  return takeLocked(host, bytes);
}

bool BodyBudget::takeBy(const platform::PeerAddress& host, std::size_t bytes,
                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate runs under the lock first, then after each wakeup; at the deadline its last
  // result is returned.
  return given_.wait_until(lock, deadline, [&] { return takeLocked(host, bytes); });
}

void BodyBudget::give(const platform::PeerAddress& host, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    const auto entry = byHost_.find(host);
    if (entry != byHost_.end()) {
      entry->second -= bytes;
      if (entry->second == 0) byHost_.erase(entry);
    }
  }
  // Waiters wake after the lock is released, and each one retries its own take.
  given_.notify_all();
}

std::size_t BodyBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace wickerlane
