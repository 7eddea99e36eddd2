#include "platform/posix/child_process_posix.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/posix_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace wickerlane::platform {
namespace {

struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

// Spawns the child; with `stdinPipe`, its read end becomes the child's
// standard input and the write end is returned through it.
Result<pid_t> spawn(const ChildSpec& child, int* stdinWriter) {
  FileActions fa;
  int pipeFds[2] = {-1, -1};
  if (std::holds_alternative<std::string_view>(child.input)) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return posixError("pipe", errno);
    posix_spawn_file_actions_adddup2(&fa.actions, pipeFds[0], STDIN_FILENO);
  } else if (const auto* file = std::get_if<std::filesystem::path>(&child.input)) {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, file->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of ours reaches the child, even a descriptor opened without
  // close-on-exec by a library: an xclip left serving the clipboard must not
  // keep the listening socket or a connection open.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);

  std::vector<std::string> argvStore;
  argvStore.push_back(child.program.filename().string());
  argvStore.insert(argvStore.end(), child.args.begin(), child.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, child.program.c_str(), &fa.actions, nullptr, argv.data(), environ);
  if (pipeFds[0] >= 0) ::close(pipeFds[0]);
  if (error != 0) {
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    return posixError("spawn " + child.program.string(), error);
  }
  if (stdinWriter) *stdinWriter = pipeFds[1];
  return pid;
}

using Clock = std::chrono::steady_clock;

// Waits until the child has ended or `deadline` has passed; true when it has
// ended (it is then still to be reaped). A pidfd tells without polling;
// kernels before 5.3 have none, and are asked every few milliseconds.
bool endsBy(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, millisecondsUntil(deadline));
    } while (n < 0 && errno == EINTR);
    ::close(pidfd);
    return n != 0;
  }
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 5);
  }
}

// Waits for the child; its wait status, or -1 when it cannot be had.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Spawns the child and feeds it its standard-input bytes, if any, until
// `deadline`; the pipe is closed after the last byte (or when the child
// stops reading).
Result<pid_t> spawnAndFeed(const ChildSpec& child, Clock::time_point deadline) {
  int writer = -1;
  auto pid = spawn(child, &writer);
  if (pid && writer >= 0) {
    // A child that went away or never read is judged by how it ends.
    (void)writeAll(writer, std::get<std::string_view>(child.input), deadline);
    ::close(writer);
  }
  return pid;
}

}  // namespace

Result<void> PosixChildLauncher::run(const ChildSpec& child) {
  const auto deadline = Clock::now() + timeLimit_;
  auto pid = spawnAndFeed(child, deadline);
  if (!pid) return fail(pid.error());
  const std::string name = child.program.filename().string();
  if (!endsBy(*pid, deadline)) {
    ::kill(*pid, SIGKILL);
    (void)reap(*pid);
    return fail(ErrorKind::timedOut, name + " did not end within " + timeLimitText(timeLimit_) + " and was stopped");
  }
  const int status = reap(*pid);
  if (status < 0) return fail(name + ": its end could not be waited for");
  if (WIFSIGNALED(status)) return fail(name + " was ended by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return fail(name + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return {};
}

// Reaps started children as they end: one task asleep in poll on their
// pidfds and on an eventfd that tells it of a new one. Where the kernel has
// no pidfds (before Linux 5.3), a child gets a waiting task of its own.
class PosixChildLauncher::Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Reaper() {
    task_.request_stop();
    signal();
    task_.join();
    std::lock_guard lock(mutex_);
    waiting_.clear();  // joins: each waits for its child
    if (wake_ >= 0) ::close(wake_);
  }
  void add(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::lock_guard lock(mutex_);
    if (pidfd < 0 || wake_ < 0) {
      waiting_.emplace_back([pid] { (void)reap(pid); });
      return;
    }
    added_.push_back({pid, pidfd});
    signal();
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;
  };
  void signal() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }
  void run(std::stop_token stop) {
    std::vector<Child> children;
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mutex_);
        children.insert(children.end(), added_.begin(), added_.end());
        added_.clear();
      }
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      for (const Child& c : children) fds.push_back({c.pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
      for (std::size_t i = fds.size() - 1; i >= 1; --i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        (void)reap(children[i - 1].pid);
        ::close(children[i - 1].pidfd);
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
    // Going away: those still running are waited for, as before.
    std::lock_guard lock(mutex_);
    children.insert(children.end(), added_.begin(), added_.end());
    added_.clear();
    for (const Child& c : children) {
      (void)reap(c.pid);
      ::close(c.pidfd);
    }
  }

  const int wake_;
  std::mutex mutex_;  // guards added_ and waiting_
  std::vector<Child> added_;
  std::vector<std::jthread> waiting_;
  std::jthread task_;
};

PosixChildLauncher::PosixChildLauncher(std::chrono::milliseconds timeLimit) : timeLimit_(timeLimit) {}

PosixChildLauncher::~PosixChildLauncher() = default;

Result<void> PosixChildLauncher::start(const ChildSpec& child) {
  auto pid = spawnAndFeed(child, Clock::now() + timeLimit_);
  if (!pid) return fail(pid.error());
  std::lock_guard lock(mutex_);
  if (!reaper_) reaper_ = std::make_unique<Reaper>();
  reaper_->add(*pid);
  return {};
}

std::optional<std::filesystem::path> findProgram(std::string_view name, const EnvironmentLookup& env) {
  std::string_view searchPath;
  const auto path = env("PATH");
  if (path) searchPath = *path;
  while (true) {
    const auto colon = searchPath.find(':');
    const std::string_view entry = searchPath.substr(0, colon);
    if (entry.starts_with('/')) {
      std::filesystem::path candidate = std::filesystem::path(entry) / name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    searchPath.remove_prefix(colon + 1);
  }
}

std::unique_ptr<ChildLauncher> makeChildLauncher(std::chrono::milliseconds timeLimit) {
  return std::make_unique<PosixChildLauncher>(timeLimit);
}

}  // namespace wickerlane::platform
