#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/instance.h"
#include "platform/machine.h"

namespace wickerlane::platform {
namespace {

constexpr unsigned kLockFolderMode = 0755;
constexpr unsigned kLockFileMode = 0600;

class LockFileHold final : public InstanceHold {
 public:
  explicit LockFileHold(int fd) : fd_(fd) {}
  ~LockFileHold() override { ::close(fd_); }

 private:
  int fd_;
};

std::filesystem::path lockFile(const EnvironmentLookup& env) {
  if (auto runtime = nonEmpty(env, "XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    return std::filesystem::path(*runtime) / "wickerlane.lock";
  }
  const auto folder = appDataFolder(env) / "Wickerlane";
  (void)makeFolders(folder, kLockFolderMode);  // a failure shows as the open's
  return folder / "instance.lock";
}

}  // namespace

InstanceClaim claimInstance(const EnvironmentLookup& env) {
  // Close-on-exec: a child that outlives the program (xclip serving the
  // clipboard) must not keep the lock. Never through a planted link.
  const int fd = ::open(lockFile(env).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLockFileMode);
  if (fd < 0) return {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return {.alreadyRunning = error == EWOULDBLOCK, .hold = nullptr};
  }
  return {.alreadyRunning = false, .hold = std::make_unique<LockFileHold>(fd)};
}

}  // namespace wickerlane::platform
