#include "common/ascii.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/windows/registry.h"
#include "platform/windows_rules.h"
#include "platform/windows/wide.h"

namespace wickerlane::platform {

std::filesystem::path appDataFolder(const EnvironmentLookup& env) {
  if (auto appData = nonEmpty(env, "APPDATA")) return pathFromUtf8(*appData);
  return {};
}

// The Downloads folder as the user's shell folders name it (what
// SHGetKnownFolderPath(FOLDERID_Downloads) reads: "%USERPROFILE%\Downloads"
// unless the user moved it, to OneDrive or another drive), its variables
// expanded from the program's environment (the one that names the profile);
// without the value, the profile's.
std::filesystem::path downloadFolder(const EnvironmentLookup& env) {
  constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  constexpr const wchar_t* kDownloads = L"{374DE290-123F-4565-9164-39C4925E467B}";
  // Moved: where the value names, once its variables are known. Not moved
  // (the profile's own), or a variable unknown: the profile's, as always.
  if (auto value = registry::readUnexpanded(kShellFolders, kDownloads)) {
    const std::string expanded = windows_rules::expandVariables(narrow(*value), env);
    if (!expanded.empty() && expanded.find('%') == std::string::npos &&
        !ascii::equalsIgnoringCase(narrow(*value), "%USERPROFILE%\\Downloads")) {
      return pathFromUtf8(expanded) / "Wickerlane";
    }
  }
  std::filesystem::path home;
  if (auto profile = nonEmpty(env, "USERPROFILE")) home = pathFromUtf8(*profile);
  return home / "Downloads" / "Wickerlane";
}

std::filesystem::path logFolder(const EnvironmentLookup& env) {
  if (auto local = nonEmpty(env, "LOCALAPPDATA")) return pathFromUtf8(*local) / "Wickerlane";
  return appDataFolder(env) / "Wickerlane";
}

std::string_view platformName() { return "Windows"; }

DesktopPrograms desktopPrograms() { return DesktopPrograms::windows; }

// The pictures' folder as Windows users know it (and as the page names
// it); any other path, the pairing record's above all, in full.
std::string folderForPeople(const std::filesystem::path& folder, const EnvironmentLookup& env) {
  if (folder == downloadFolder(env)) return "Downloads\\Wickerlane";
  return utf8FromPath(folder);
}

std::optional<std::string> hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return std::nullopt;
  name.resize(size);
  if (name.empty()) return std::nullopt;
  return narrow(name);
}

}  // namespace wickerlane::platform
