#pragma once

#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace wickerlane::platform {

// posix_spawn children. Every descriptor but the three standard ones is
// closed in the child, whatever its close-on-exec flag. Started children are
// reaped by a waiting thread each, joined when the launcher goes away.
class PosixChildLauncher final : public ChildLauncher {
 public:
  explicit PosixChildLauncher(std::chrono::milliseconds timeLimit = kChildTimeLimit) : timeLimit_(timeLimit) {}
  Result<void> run(const ChildSpec& child) override;
  Result<void> start(const ChildSpec& child) override;

 private:
  const std::chrono::milliseconds timeLimit_;
  std::vector<std::jthread> reapers_;
};

}  // namespace wickerlane::platform
