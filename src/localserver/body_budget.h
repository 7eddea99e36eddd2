#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "platform/tcp.h"

namespace wickerlane {

// The bodies held at once, against their bound and each host's. Any task;
// what is taken is given back by whoever took it, with the same host.
class BodyBudget {
 public:
  BodyBudget(std::size_t bound, std::size_t perHostBound) : bound_(bound), perHostBound_(perHostBound) {}
  // Takes `bytes` of the bound for `host` (PeerAddress::host()); false (and
  // nothing taken) when they are not left, overall or for the host.
  bool take(const platform::PeerAddress& host, std::size_t bytes);
  // As take, waiting until `deadline` for bytes given back.
  bool takeBy(const platform::PeerAddress& host, std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  void give(const platform::PeerAddress& host, std::size_t bytes);
  std::size_t used() const;

 private:
  struct HostHash {
    std::size_t operator()(const platform::PeerAddress& a) const;
  };
  const std::size_t bound_;
  const std::size_t perHostBound_;
  bool takeLocked(const platform::PeerAddress& host, std::size_t bytes);
  mutable std::mutex mutex_;  // guards used_ and byHost_
  std::condition_variable given_;
  std::size_t used_ = 0;
  std::unordered_map<platform::PeerAddress, std::size_t, HostHash> byHost_;  // only hosts holding some
};

}  // namespace wickerlane
