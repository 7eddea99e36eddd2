#include "localserver/admission.h"

#include <algorithm>
#include <limits>

namespace wickerlane {
namespace {

// Connections parked at most, each holding only its socket. When full, the
// host with the most parked gives up its oldest, so that a flood from a few
// hosts cannot keep a newcomer out.
constexpr std::size_t kMaxParked = 256;
// A head still arriving after this long is trickled, not sent: a phone's
// head comes in one segment.
constexpr std::chrono::milliseconds kHeadGrace{1000};

bool isIPv4(const platform::PeerAddress& a) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

double secondsOf(ServerClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

platform::PeerAddress countedHost(const platform::PeerAddress& peer, const platform::PeerAddress& local) {
  if (isIPv4(peer)) return peer;
  const bool linkLocal = peer.bytes[0] == 0xFE && (peer.bytes[1] & 0xC0) == 0x80;
  const bool sameNetwork = !isIPv4(local) && std::equal(peer.bytes.begin(), peer.bytes.begin() + 8, local.bytes.begin());
  return linkLocal || sameNetwork ? peer : peer.host();
}

Admission::Admission(const ServerLimits& limits, std::function<ServerClock::time_point()> now, Cutter cutter)
    : limits_(limits), now_(std::move(now)), cutter_(std::move(cutter)), slots_(limits.maxConnections) {}

std::size_t Admission::hostCount(const platform::PeerAddress& host) const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [&](const Record& r) { return r.busy && r.host == host; }));
}

std::size_t Admission::serving(bool reservedToo) const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [&](const Record& r) {
    return r.busy && (reservedToo || !r.from.ownLoopback);
  }));
}

std::optional<std::size_t> Admission::freeSlot() const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].busy) return i;
  }
  return std::nullopt;
}

bool Admission::fits(const Waiting& w) const {
  if (hostCount(w.host) >= limits_.maxConnectionsPerPeer || !freeSlot()) return false;
  // Other peers leave the own account's loopback slots alone.
  return w.from.ownLoopback || serving(false) + limits_.loopbackSlots < limits_.maxConnections;
}

Admission::Ticket Admission::seat(std::size_t slot, Waiting w) {
  Record& r = slots_[slot];
  r = Record{};
  r.busy = true;
  r.from = w.from;
  r.host = w.host;
  r.stage = w.from.requestWaiting ? Stage::Head : Stage::Idle;
  r.since = now_();
  r.tokenValid = true;
  return Ticket{slot, std::move(w.parcel)};
}

std::uint64_t Admission::bytesLeft(const Record& r) const {
  // A body of unknown length may run to the largest one.
  const std::uint64_t end = r.expected > 0 ? r.expected : limits_.maxBodyBytes;
  return end > r.moved ? end - r.moved : 0;
}

std::optional<double> Admission::secondsToEnd(const Record& r, ServerClock::time_point now) const {
  if (now - r.movingSince < limits_.progressJudgedAfter) return std::nullopt;
  const std::uint64_t left = bytesLeft(r);
  if (left == 0) return 0.0;
  // Nothing moved for as long as it takes to judge: stalled.
  if (now - r.lastMoved >= limits_.progressJudgedAfter) return std::numeric_limits<double>::infinity();
  const double span = std::max(secondsOf(now - r.windowStart), 0.001);
  const double rate = static_cast<double>(r.moved - r.windowStartBytes) / span;
  return static_cast<double>(left) / std::max(rate, 1e-6);
}

bool Admission::cutOne(bool anyone, const platform::PeerAddress* host) {
  const auto now = now_();
  Record* chosen = nullptr;
  int chosenTier = 2;
  double chosenScore = 0;
  for (Record& r : slots_) {
    if (!r.busy || !r.tokenValid || r.stage == Stage::Closing || r.stage == Stage::Handling) continue;
    if ((!anyone && r.from.ownLoopback) || (host && !(r.host == *host))) continue;
    int tier = 0;
    double score = secondsOf(now - r.since);  // held longest for nothing, first
    if (r.stage == Stage::Idle) {
      // A request that has arrived is never the one cut, even before its
      // task has read it.
      if (cutter_.requestPending(r.from.token)) continue;
    } else if (r.stage == Stage::Head) {
      if (now - r.since < kHeadGrace) continue;
    } else {
      if (host) continue;
      const auto toEnd = secondsToEnd(r, now);
      if (!toEnd || *toEnd <= secondsOf(limits_.finishWithin)) continue;
      tier = 1;
      score = *toEnd;
    }
    if (tier < chosenTier || (tier == chosenTier && score > chosenScore)) {
      chosen = &r;
      chosenTier = tier;
      chosenScore = score;
    }
  }
  if (!chosen) return false;
  if (chosen->stage == Stage::Body) {
    chosen->cut = true;
    chosen->stage = Stage::Closing;
    cutter_.stopReading(chosen->from.token);
  } else {
    chosen->stage = Stage::Closing;
    cutter_.close(chosen->from.token);
  }
  return true;
}

void Admission::makeRoom() {
  // Each parked connection that could be served is owed one slot coming
  // free: one already ending, or one cut now.
  std::size_t comingNetwork = 0, comingAny = 0;
  for (const Record& r : slots_) {
    if (!r.busy || r.stage != Stage::Closing) continue;
    ++comingAny;
    if (!r.from.ownLoopback) ++comingNetwork;
  }
  bool canCutNetwork = true, canCutAny = true;
  for (const Waiting& w : parked_) {
    if (hostCount(w.host) >= limits_.maxConnectionsPerPeer) continue;  // its own host's slot comes first
    if (w.from.ownLoopback) {
      if (comingAny > 0) {
        --comingAny;
      } else if (canCutAny) {
        canCutAny = cutOne(true, nullptr);
      }
    } else if (comingNetwork > 0) {
      --comingNetwork;
      if (comingAny > 0) --comingAny;
    } else if (canCutNetwork) {
      canCutNetwork = cutOne(false, nullptr);
    }
    if (!canCutAny && !canCutNetwork) return;
  }
}

Admission::Arrived Admission::arrive(const Arrival& arrival, std::unique_ptr<Parcel> parcel) {
  std::unique_ptr<Parcel> dropped;  // closed once the lock is let go
  Arrived result;
  {
    std::lock_guard lock(mutex_);
    Waiting w{arrival, countedHost(arrival.peer, arrival.local), now_(), std::move(parcel)};
    if (stopped_) {
      dropped = std::move(w.parcel);
      return result;
    }
    if (fits(w)) {
      const std::size_t slot = *freeSlot();
      result.verdict = Verdict::Served;
      result.ticket = seat(slot, std::move(w));
      return result;
    }
    if (hostCount(w.host) >= limits_.maxConnectionsPerPeer) {
      // The host's own idle connection makes room; when none is idle or
      // ending, the new one is refused.
      const bool ownEnding = std::any_of(slots_.begin(), slots_.end(), [&](const Record& r) {
        return r.busy && r.host == w.host && r.stage == Stage::Closing;
      });
      if (!ownEnding && !cutOne(true, &w.host)) {
        dropped = std::move(w.parcel);
        return result;
      }
    }
    if (parked_.size() >= kMaxParked) {
      // The host with the most parked gives up its oldest; a newcomer of
      // that host is refused instead.
      std::vector<std::pair<platform::PeerAddress, std::size_t>> counts;
      for (const Waiting& p : parked_) {
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == p.host; });
        if (it == counts.end()) {
          counts.emplace_back(p.host, 1);
        } else {
          ++it->second;
        }
      }
      const auto most = std::max_element(counts.begin(), counts.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
      const auto own = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == w.host; });
      if (own != counts.end() && own->second >= most->second) {
        dropped = std::move(w.parcel);
        return result;
      }
      const auto oldest = std::find_if(parked_.begin(), parked_.end(), [&](const Waiting& p) { return p.host == most->first; });
      dropped = std::move(oldest->parcel);
      parked_.erase(oldest);
    }
    parked_.push_back(std::move(w));
    result.verdict = Verdict::Parked;
    makeRoom();
  }
  changed_.notify_all();
  return result;
}

std::optional<Admission::Ticket> Admission::leave(std::size_t slot) {
  std::lock_guard lock(mutex_);
  Record& r = slots_[slot];
  budgetUsed_ -= r.budgetHeld;
  promise(r, 0);
  r = Record{};
  if (stopped_) return std::nullopt;
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (!fits(*it)) continue;
    Waiting w = std::move(*it);
    parked_.erase(it);
    return seat(slot, std::move(w));
  }
  return std::nullopt;
}

void Admission::tick() {
  std::vector<std::unique_ptr<Parcel>> dropped;
  std::lock_guard lock(mutex_);
  const auto now = now_();
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (now - it->since < limits_.idleTimeout) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->parcel));
    it = parked_.erase(it);
  }
  makeRoom();
}

void Admission::stage(std::size_t slot, Stage stage) {
  std::lock_guard lock(mutex_);
  Record& r = slots_[slot];
  if (r.stage == Stage::Closing) return;  // chosen to be cut: it stays so
  r.stage = stage;
  r.since = now_();
}

bool Admission::requestComing(std::size_t slot) {
  std::lock_guard lock(mutex_);
  Record& r = slots_[slot];
  if (r.stage == Stage::Closing) return false;
  r.stage = Stage::Head;
  r.since = now_();
  return true;
}

void Admission::progressBegins(std::size_t slot, Stage stage, std::uint64_t expected, std::uint64_t moved) {
  std::lock_guard lock(mutex_);
  Record& r = slots_[slot];
  const auto now = now_();
  if (r.stage != Stage::Closing) {
    r.stage = stage;
    r.since = now;
  }
  r.expected = expected;
  r.moved = r.windowStartBytes = r.markBytes = moved;
  r.movingSince = r.windowStart = r.mark = r.lastMoved = now;
}

void Admission::progress(std::size_t slot, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  Record& r = slots_[slot];
  r.moved += bytes;
  const auto now = now_();
  r.lastMoved = now;
  if (now - r.mark < limits_.progressWindow) return;
  r.windowStart = r.mark;
  r.windowStartBytes = r.markBytes;
  r.mark = now;
  r.markBytes = r.moved;
}

bool Admission::wasCut(std::size_t slot) {
  std::lock_guard lock(mutex_);
  return slots_[slot].cut;
}

void Admission::closing(std::size_t slot) {
  std::lock_guard lock(mutex_);
  Record& r = slots_[slot];
  r.tokenValid = false;
  r.stage = Stage::Closing;
  r.since = now_();
}

std::size_t Admission::hostBudget(const platform::PeerAddress& host) const {
  std::size_t held = 0;
  for (const Record& r : slots_) held += r.busy && r.host == host ? r.budgetHeld : 0;
  return held;
}

bool Admission::takeLocked(Record& r, std::size_t bytes) {
  // Room being made for bodies that wait for it is theirs: a newcomer
  // cannot take it first.
  const std::size_t promised = budgetPromised_ - r.budgetPromised;
  if (budgetUsed_ + promised > limits_.bodyBudgetBytes ||
      bytes > limits_.bodyBudgetBytes - budgetUsed_ - promised || bytes > limits_.bodyBudgetPerHostBytes ||
      hostBudget(r.host) > limits_.bodyBudgetPerHostBytes - bytes) {
    return false;
  }
  r.budgetHeld += bytes;
  budgetUsed_ += bytes;
  return true;
}

Admission::Budget Admission::takeBudget(std::size_t slot, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  Record& r = slots_[slot];
  if (bytes > limits_.bodyBudgetPerHostBytes || hostBudget(r.host) > limits_.bodyBudgetPerHostBytes - bytes) {
    return Budget::Refused;  // the host's own share: it has only itself to wait for
  }
  const auto n = static_cast<std::size_t>(bytes);
  if (takeLocked(r, n)) return Budget::Granted;
  // Room from the bodies already cut, then from cutting the uploads that
  // would take longest to end; none is cut unless that makes enough.
  std::size_t coming = 0;
  for (const Record& other : slots_) coming += other.busy && other.stage == Stage::Closing ? other.budgetHeld : 0;
  const auto now = now_();
  std::vector<std::pair<double, Record*>> slowest;
  for (Record& other : slots_) {
    if (&other == &r || !other.busy || !other.tokenValid || other.stage != Stage::Body || other.budgetHeld == 0) {
      continue;
    }
    // Cut only for a body that has less to send than it: the room goes to
    // who will finish, and equal bodies do not cut each other in turn.
    if (bytesLeft(other) <= bytes) continue;
    const auto toEnd = secondsToEnd(other, now);
    if (toEnd && *toEnd > secondsOf(limits_.finishWithin)) slowest.emplace_back(*toEnd, &other);
  }
  std::sort(slowest.begin(), slowest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t victims = 0;
  const std::size_t promised = budgetPromised_ - r.budgetPromised;
  while (budgetUsed_ + promised - coming + n > limits_.bodyBudgetBytes) {
    if (victims == slowest.size()) return Budget::Refused;
    coming += slowest[victims++].second->budgetHeld;
  }
  for (std::size_t i = 0; i < victims; ++i) {
    Record& victim = *slowest[i].second;
    victim.cut = true;
    victim.stage = Stage::Closing;
    cutter_.stopReading(victim.from.token);
  }
  promise(r, n);
  return Budget::Coming;
}

void Admission::promise(Record& r, std::size_t bytes) {
  budgetPromised_ -= r.budgetPromised;
  r.budgetPromised = bytes;
  budgetPromised_ += bytes;
}

bool Admission::awaitBudget(std::size_t slot, std::uint64_t bytes, ServerClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  Record& r = slots_[slot];
  const bool taken = changed_.wait_until(lock, deadline, [&] {
    return stopped_ || takeLocked(r, static_cast<std::size_t>(bytes));
  }) && !stopped_;
  promise(r, 0);
  return taken;
}

void Admission::giveBudget(std::size_t slot) {
  {
    std::lock_guard lock(mutex_);
    Record& r = slots_[slot];
    budgetUsed_ -= r.budgetHeld;
    r.budgetHeld = 0;
    promise(r, 0);
  }
  changed_.notify_all();
}

bool Admission::waitForParked(std::chrono::milliseconds recheck) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || !parked_.empty(); });
  changed_.wait_for(lock, recheck, [&] { return stopped_; });
  return !stopped_;
}

void Admission::stop() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (Record& r : slots_) {
      if (r.busy && r.tokenValid) cutter_.close(r.from.token);
    }
    dropped.swap(parked_);
  }
  changed_.notify_all();
}

std::size_t Admission::budgetUsed() const {
  std::lock_guard lock(mutex_);
  return budgetUsed_;
}

std::size_t Admission::parked() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

}  // namespace wickerlane
