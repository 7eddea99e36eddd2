/*
 * Shared helpers for the tests: a uniquely named temporary folder that removes itself with
 * everything in it, whole-file binary reads and writes, the NUL-joined form in which stub programs
 * record arguments, an environment lookup backed by a fixed map, and the path of a fixture under
 * the source tree.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "platform/environment.h"

namespace wickerlane::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // The counter keeps names apart within one process and the random number keeps them apart
    // across processes; when a name is already taken, create_directory returns false without an
    // error and the loop tries the next name.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() /
              ("wickerlane-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec) || ec) return;
    }
  }
  ~TempDir() {
    // The error_code form keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::filesystem::path& p, std::string_view content) {
  // Missing parent folders are made first, and an existing file is truncated.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The texts, each followed by NUL: how the stub programs record arguments.
inline std::string nulTerminated(std::initializer_list<std::string_view> texts) {
  std::string out;
  for (auto t : texts) {
    out.append(t);
    out.push_back('\0');
  }
  return out;
}

inline platform::EnvironmentLookup fakeEnvironment(std::map<std::string, std::string> vars) {
  // The map moves into the lambda, so each copy of the lookup carries its own names; a name absent
  // from it reads as unset.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

inline std::filesystem::path fixturePath(const std::string& relative) {
  return std::filesystem::path(WICKERLANE_SOURCE_DIR) / "tests" / "fixtures" / relative;
}

}  // namespace wickerlane::test
