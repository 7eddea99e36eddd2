// Start-up to the banner for an existing record, against starting /bin/true
// in the same run. Reports both and their ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path makeBenchHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wickerlane-bench-XXXXXX").string();
  return std::filesystem::path(::mkdtemp(pattern.data()));
}
const std::filesystem::path kBenchHome = makeBenchHome();
// Removes the bench home when the benchmarks are done.
struct RemoveBenchHome {
  ~RemoveBenchHome() { std::filesystem::remove_all(kBenchHome); }
} removeBenchHome;

const std::filesystem::path& benchHome() { return kBenchHome; }

// Spawns `program`; with `untilLines`, reads its output until that many line
// feeds arrived and kills it, otherwise waits for it to exit. Returns the
// seconds from the spawn to the last line (or to the exit); killing and
// reaping the program afterwards is not counted.
double runOnce(const char* program, int untilLines) {
  const auto start = std::chrono::steady_clock::now();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string home = "HOME=" + benchHome().string();
  char path[] = "PATH=/nonexistent";
  char* envp[] = {home.data(), path, nullptr};
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, program, &actions, nullptr, argv, envp) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  int lines = 0;
  char buffer[4096];
  while (lines < untilLines) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
  }
  int status;
  if (untilLines == 0) ::waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  if (untilLines > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);
  return std::chrono::duration<double>(end - start).count();
}

// Alternates the two so that both see the same machine load.
void BM_StartupToBannerVsTrue(benchmark::State& state) {
  runOnce(WICKERLANE_BINARY, 5);  // makes the record; later runs load it
  double reference = 0, startup = 0;
  for (auto _ : state) {
    const double r = runOnce("/bin/true", 0);
    const double s = runOnce(WICKERLANE_BINARY, 5);
    reference += r;
    startup += s;
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["true_us"] = reference / n * 1e6;
  state.counters["banner_us"] = startup / n * 1e6;
  state.counters["ratio"] = startup / reference;
}

BENCHMARK(BM_StartupToBannerVsTrue)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseManualTime();

}  // namespace
