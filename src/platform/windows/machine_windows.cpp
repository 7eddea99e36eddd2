#include "platform/files.h"
#include "platform/machine.h"
#include "platform/windows/wide.h"

namespace wickerlane::platform {

std::filesystem::path appDataFolder(const EnvironmentLookup& env) {
  if (auto appData = nonEmpty(env, "APPDATA")) return pathFromUtf8(*appData);
  return {};
}

std::filesystem::path downloadFolder(const EnvironmentLookup& env) {
  std::filesystem::path home;
  if (auto profile = nonEmpty(env, "USERPROFILE")) home = pathFromUtf8(*profile);
  return home / "Downloads" / "Wickerlane";
}

std::filesystem::path logFolder(const EnvironmentLookup& env) {
  if (auto local = nonEmpty(env, "LOCALAPPDATA")) return pathFromUtf8(*local) / "Wickerlane";
  return appDataFolder(env) / "Wickerlane";
}

std::string_view platformName() { return "Windows"; }

// The pictures' folder as the page names it for Windows users.
std::string folderForPeople(const std::filesystem::path&, const EnvironmentLookup&) {
  return "Downloads\\Wickerlane";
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
