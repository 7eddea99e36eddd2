/*
 * Tries display numbers until one lacks both socket and lock file, starts Xvfb there, and keeps
 * its pid and name only once its socket appears; running() tells callers whether any display came
 * up.
 */
#pragma once

// A private X server for clipboard tests: Xvfb on a free display number,
// without TCP, stopped when the fixture goes away.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/spawn.h"

namespace wickerlane::test {

class Xvfb {
 public:
  Xvfb() {
    // The start spreads parallel test processes over displays: pid 1234 gives 70 + 34 = 104, then
    // 111, 118, up to 399, ending once pid_ is set.
    for (int display = 70 + ::getpid() % 200; display < 400 && pid_ < 0; display += 7) {
      const std::string socket = std::string("/tmp/.X11-unix/X") + std::to_string(display);
      const std::string lock = std::string("/tmp/.X") + std::to_string(display) + "-lock";
      if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) continue;
      std::string name = std::string(":") + std::to_string(display);
      const pid_t pid = spawnChild({"/usr/bin/Xvfb", name, "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                                   std::nullopt, [](posix_spawn_file_actions_t& actions) {
                                     posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
                                     posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
                                   });
      // A failed spawn leaves pid_ at -1, so running() is false.
      if (pid < 0) return;
      // Waits up to 200 × 25 ms = 5 s for the server's socket.
      for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      // A server whose socket never appeared is killed and reaped, and the loop tries the next
      // display.
      if (std::filesystem::exists(socket)) {
        pid_ = pid;
        display_ = name;
      } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace wickerlane::test
