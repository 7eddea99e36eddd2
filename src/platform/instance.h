#pragma once

#include <memory>

#include "platform/environment.h"

namespace wickerlane::platform {

// Held for the life of the process: while it lives, no other Wickerlane of
// the same user claims the instance.
class InstanceHold {
 public:
  virtual ~InstanceHold() = default;
};

// What a start found: the first Wickerlane of this user (`hold` keeps it so),
// or one already running (`hold` is empty).
struct InstanceClaim {
  bool alreadyRunning = false;
  std::unique_ptr<InstanceHold> hold;
};

// Claims the user's one instance. POSIX: an exclusive flock on
// "wickerlane.lock" in $XDG_RUNTIME_DIR, or, where that is unset, on
// "Wickerlane/instance.lock" in the settings folder (appDataFolder); the
// lock goes with the process, however it ends. Windows: the named mutex
// "Local\Wickerlane.Instance" of the user's session. A lock that cannot be
// made at all (an unwritable folder) is no reason to refuse a start: the
// claim then says first, without a hold.
InstanceClaim claimInstance(const EnvironmentLookup& env);

}  // namespace wickerlane::platform
