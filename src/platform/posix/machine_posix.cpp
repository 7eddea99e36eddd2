/*
 * Works out the Linux folders the program uses from an environment lookup, following the XDG
 * variables with fallbacks under HOME, and reads the host name. Each folder function tries its
 * sources in a fixed order and takes the first that gives a value. The download folder can also
 * come from the user-dirs.dirs file in the config folder. folderForPeople shortens a path under
 * HOME to a "~" form for display.
 */
#include "platform/machine.h"

#include <limits.h>
#include <unistd.h>

#include "platform/files.h"

namespace wickerlane::platform {
namespace {

constexpr std::size_t kUserDirsLimitBytes = 1 << 20;  // a small settings file

// When neither variable is set the result is an empty path, which appDataFolder returns as it is.
std::filesystem::path configHome(const EnvironmentLookup& env) {
  if (auto xdg = nonEmpty(env, "XDG_CONFIG_HOME")) return *xdg;
  if (auto home = nonEmpty(env, "HOME")) return std::filesystem::path(*home) / ".config";
  return {};
}

// The XDG_DOWNLOAD_DIR line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/...".
std::optional<std::filesystem::path> userDirsDownload(const EnvironmentLookup& env) {
  const auto folder = configHome(env);
  if (folder.empty()) return std::nullopt;
  auto content = readWholeFile(folder / "user-dirs.dirs", kUserDirsLimitBytes);
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  std::optional<std::filesystem::path> found;
  // Every line is scanned, so a later XDG_DOWNLOAD_DIR line replaces an earlier one; comments and
  // other lines that are not this quoted assignment are skipped.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    constexpr std::string_view kPrefix = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(kPrefix) || !line.ends_with('"')) continue;
    std::string_view value = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
    if (value.starts_with("$HOME")) {
      auto home = nonEmpty(env, "HOME");
      if (!home) continue;
      // The five characters of "$HOME" are replaced: with HOME=/home/a, "$HOME/Fetched" gives
      // "/home/a/Fetched". A value that neither starts with $HOME nor is absolute is ignored.
      found = *home + std::string(value.substr(5));
    } else if (value.starts_with('/')) {
      found = std::string(value);
    }
  }
  return found;
}

}  // namespace

std::filesystem::path appDataFolder(const EnvironmentLookup& env) { return configHome(env); }

std::filesystem::path downloadFolder(const EnvironmentLookup& env) {
  std::filesystem::path downloads;
  // The order is the environment variable, then the file, then HOME/Downloads, then a relative
  // folder; whichever is chosen gets a Wickerlane subfolder.
  if (auto xdg = nonEmpty(env, "XDG_DOWNLOAD_DIR")) {
    downloads = *xdg;
  } else if (auto listed = userDirsDownload(env)) {
    downloads = *listed;
  } else if (auto home = nonEmpty(env, "HOME")) {
    downloads = std::filesystem::path(*home) / "Downloads";
  } else {
    downloads = "Downloads";
  }
  return downloads / "Wickerlane";
}

std::filesystem::path logFolder(const EnvironmentLookup& env) {
  if (auto state = nonEmpty(env, "XDG_STATE_HOME")) return std::filesystem::path(*state) / "Wickerlane";
  if (auto home = nonEmpty(env, "HOME")) return std::filesystem::path(*home) / ".local" / "state" / "Wickerlane";
  return "Wickerlane";
}

std::string_view platformName() { return "Linux"; }

DesktopPrograms desktopPrograms() { return DesktopPrograms::freedesktop; }

std::string folderForPeople(const std::filesystem::path& folder, const EnvironmentLookup& env) {
  const std::string path = folder.string();
  if (auto home = nonEmpty(env, "HOME")) {
    std::string prefix = *home;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // Only a path strictly inside HOME is shortened, and only at a separator: with HOME=/home/a,
    // /home/a/Downloads becomes ~/Downloads, while /home/ab and /home/a itself stay unchanged.
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
      std::string shown = "~";  // appended: GCC 12 warns falsely of "~" + a temporary
      shown.append(path, prefix.size());
      return shown;
    }
  }
  return path;
}

std::optional<std::string> hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // One byte is held back so that the zeroed buffer stays null-terminated even when the name is
  // cut off.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  std::string name(buffer);
  // Only the part before the first dot is kept, so a name that starts with a dot leaves nothing
  // and gives no result.
  if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace wickerlane::platform
