#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace wickerlane::platform {

// posix_spawn children. Every descriptor but the three standard ones is
// closed in the child, whatever its close-on-exec flag. Started children are
// reaped as they end by one task, which sleeps on their pidfds (made at the
// first start); when the launcher goes away it waits for those still running.
class PosixChildLauncher final : public ChildLauncher {
 public:
  explicit PosixChildLauncher(std::chrono::milliseconds timeLimit = kChildTimeLimit);
  ~PosixChildLauncher() override;
  Result<void> run(const ChildSpec& child) override;
  Result<void> start(const ChildSpec& child) override;

 private:
  class Reaper;
  const std::chrono::milliseconds timeLimit_;
  std::mutex mutex_;  // guards reaper_
  std::unique_ptr<Reaper> reaper_;
};

}  // namespace wickerlane::platform
