// The one way the tests start a child process on POSIX.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace wickerlane::test {

// Starts argv[0] with the arguments `argv`, after `actions` has set up the
// child's descriptors (dup2, open, close, chdir). With `env`, the child gets
// that environment, plus the sanitizer settings of this process that it
// does not name (so that they reach the program under test); without it,
// this process's. Returns the child's pid, or -1 where it could not start.
inline pid_t spawnChild(std::vector<std::string> argv, const std::optional<std::map<std::string, std::string>>& env,
                        const std::function<void(posix_spawn_file_actions_t&)>& actions = {}) {
  posix_spawn_file_actions_t fileActions;
  posix_spawn_file_actions_init(&fileActions);
  if (actions) actions(fileActions);
  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (env) {
    for (const auto& [k, v] : *env) entries.push_back(k + "=" + v);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name); value && !env->count(name)) {
        entries.push_back(std::string(name) + "=" + value);
      }
    }
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fileActions, nullptr, args.data(), env ? envp.data() : environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fileActions);
  return pid;
}

}  // namespace wickerlane::test
