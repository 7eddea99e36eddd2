#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/spawn.h"

namespace wickerlane::test {

// Runs a program with a chosen environment and reads its standard output.
// The child is killed and reaped when this goes away.
class ChildProcess {
 public:
  // `closed`: standard descriptors (0, 1, 2) that the child starts without,
  // as some launchers start programs.
  ChildProcess(const std::string& program, const std::map<std::string, std::string>& env,
               const std::string& workingFolder = "", std::vector<std::string> args = {},
               std::vector<int> closed = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    auto isClosed = [&](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
    args.insert(args.begin(), program);
    pid_ = spawnChild(std::move(args), env, [&](posix_spawn_file_actions_t& actions) {
      for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (!isClosed(fd)) posix_spawn_file_actions_adddup2(&actions, out[1], fd);
      }
      for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
      if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    });
    ::close(out[1]);
    stdout_ = out[0];
  }
  ~ChildProcess() {
    stop();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Reads standard output until it holds `lines` line feeds, the stream
  // ends, or the timeout passes; returns everything read so far.
  std::string readLines(std::size_t lines, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::count(output_.begin(), output_.end(), '\n') < static_cast<long>(lines)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return output_;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // Waits for the child to exit on its own; its exit status, or -1 when it
  // did not exit in time (it is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      readLines(1'000'000, std::chrono::milliseconds(20));
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    stop();
    return -1;
  }
  const std::string& output() const { return output_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// A figure of /proc/<pid>/status in bytes ("VmHWM": the peak resident
// memory, "VmRSS": the resident memory now); 0 when it cannot be read.
inline std::size_t statusBytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Children of `pid` that have ended but were not reaped (found by scanning
// /proc, since not every kernel offers /proc/PID/task/TID/children).
inline int zombieChildren(pid_t pid) {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid && state == "Z") ++zombies;
  }
  return zombies;
}

}  // namespace wickerlane::test
