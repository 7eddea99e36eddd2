// Starts a Windows program with a chosen environment and working folder, for
// the tests under wine: wine replaces APPDATA, USERPROFILE and the like from
// its own profile, whatever the Linux environment says, so they are set here,
// at a Windows parent. The child shares this program's standard handles and
// is ended with it (a job object that kills on close). Exits with the
// child's exit code.
// With --new-console the child gets a console of its own, as a console
// program started from Explorer does, while its standard handles stay this
// program's.
// With --no-job what the child starts may outlive it.
// Usage: launch_with [--cwd=DIR] [--new-console] [--no-job] [--set=NAME=VALUE] [--unset=NAME]... -- PROGRAM [ARG...]
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::map<std::wstring, std::wstring, NoCase> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      const std::wstring entry = p;
      const auto eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  std::wstring cwd;
  bool newConsole = false, job = true;
  int i = 1;
  for (; i < argc; ++i) {
    const std::wstring a = argv[i];
    if (a == L"--") {
      ++i;
      break;
    }
    if (a == L"--new-console") {
      newConsole = true;
    } else if (a == L"--no-job") {
      job = false;
    } else if (a.starts_with(L"--cwd=")) {
      cwd = a.substr(6);
    } else if (a.starts_with(L"--set=")) {
      const auto eq = a.find(L'=', 6);
      env[a.substr(6, eq - 6)] = a.substr(eq + 1);
    } else if (a.starts_with(L"--unset=")) {
      env.erase(a.substr(8));
    }
  }
  if (i >= argc) return 120;
  std::wstring commandLine;
  for (int j = i; j < argc; ++j) commandLine += (j > i ? L" " : L"") + quote(argv[j]);
  std::wstring block;
  for (const auto& [name, value] : env) block += name + L"=" + value + L'\0';
  block += L'\0';

  HANDLE jobObject = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(jobObject, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (newConsole) {
    // Without a window: wine can make a windowed console only on a display.
    flags |= CREATE_NO_WINDOW;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[i], commandLine.data(), nullptr, nullptr, TRUE, flags,
                      block.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &process)) {
    return 121;
  }
  if (job) AssignProcessToJobObject(jobObject, process.hProcess);
  ResumeThread(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
