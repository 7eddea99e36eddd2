// CreateProcessW children. Only the standard handles reach a child: the
// handle list of the start-up attributes names them, so that no socket, pipe
// or file of the program is inherited, whatever its inherit flag.
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/windows/write_all.h"
#include "platform/windows/has_console.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide.h"
#include "platform/windows/windows_error.h"
#include "platform/windows_rules.h"

namespace wickerlane::platform {
namespace {

UniqueHandle openInheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return UniqueHandle(CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A started child, and the pipe to its standard input when it takes bytes.
struct Started {
  UniqueHandle process;
  UniqueHandle writer;
};

// Starts the child; its standard-input bytes, if any, are for the caller to
// write into `writer`.
Result<Started> spawn(const ChildSpec& child, DWORD creationFlags) {
  UniqueHandle input, writer;
  if (std::holds_alternative<std::string_view>(child.input)) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return windowsError("pipe", GetLastError());
    input.reset(readEnd);
    writer.reset(writeEnd);
    SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT, 0);
  } else if (const auto* file = std::get_if<std::filesystem::path>(&child.input)) {
    input = openInheritable(file->c_str(), GENERIC_READ, OPEN_EXISTING);
    if (!input) return windowsError("open " + utf8FromPath(*file), GetLastError());
  } else {
    input = openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  }
  UniqueHandle nul = openInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  if (!input || !nul) return windowsError("open NUL", GetLastError());

  HANDLE handles[] = {input.get(), nul.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributeStore(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                 nullptr)) {
    return windowsError("child attributes", GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = nul.get();
  startup.StartupInfo.hStdError = nul.get();
  startup.lpAttributeList = attributes;

  // The program by its full path, so that CreateProcess searches nowhere.
  const std::wstring program = child.program.wstring();
  std::wstring commandLine = widen(windows_rules::commandLine(utf8FromPath(child.program), child.args));
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | creationFlags, nullptr, nullptr,
                                      &startup.StartupInfo, &process);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  input.reset();
  nul.reset();
  if (!started) return windowsError("start " + utf8FromPath(child.program), error);
  CloseHandle(process.hThread);
  return Started{UniqueHandle(process.hProcess), std::move(writer)};
}

class WindowsChildLauncher final : public ChildLauncher {
 public:
  WindowsChildLauncher(DWORD creationFlags, std::chrono::milliseconds timeLimit)
      : creationFlags_(creationFlags), timeLimit_(timeLimit) {}

  Result<void> run(const ChildSpec& child) override {
    auto started = spawn(child, creationFlags_);
    if (!started) return fail(started.error());
    const HANDLE process = started->process.get();
    // The input is written beside the wait, so that a child that never
    // reads it is ended at the limit all the same; its end breaks the pipe
    // and so ends the writing.
    std::jthread feeding;
    if (started->writer) {
      feeding = std::jthread([writer = std::move(started->writer), bytes = std::get<std::string_view>(child.input)] {
        (void)writeAll(writer.get(), bytes);  // a child that went away without reading is judged by its end
      });
    }
    const std::string name = utf8FromPath(child.program.filename());
    const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(timeLimit_.count()));
    if (waited == WAIT_TIMEOUT) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      return fail(ErrorKind::timedOut, name + " did not end within " + timeLimitText(timeLimit_) + " and was stopped");
    }
    DWORD code = 0;
    if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) {
      return windowsError(name + ": its end could not be waited for", GetLastError());
    }
    if (code != 0) return fail(name + " exited with status " + std::to_string(code));
    return {};
  }

  // Windows keeps no zombies: the handle is closed at once and the child
  // runs on by itself.
  Result<void> start(const ChildSpec& child) override {
    auto started = spawn(child, creationFlags_);
    if (!started) return fail(started.error());
    if (started->writer) (void)writeAll(started->writer.get(), std::get<std::string_view>(child.input));
    return {};
  }

 private:
  const DWORD creationFlags_;
  const std::chrono::milliseconds timeLimit_;
};

}  // namespace

std::optional<std::filesystem::path> findProgram(std::string_view name, const EnvironmentLookup& env) {
  const auto searchPath = env("PATH");
  const auto pathext = nonEmpty(env, "PATHEXT");
  for (const auto& candidate :
       windows_rules::programCandidates(name, searchPath.value_or(""),
                                        pathext ? std::optional<std::string_view>(*pathext) : std::nullopt)) {
    const std::filesystem::path path = pathFromUtf8(candidate);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return path;
  }
  return std::nullopt;
}

std::unique_ptr<ChildLauncher> makeChildLauncher(std::chrono::milliseconds timeLimit) {
  return std::make_unique<WindowsChildLauncher>(processHasConsole() ? 0 : CREATE_NO_WINDOW, timeLimit);
}

}  // namespace wickerlane::platform
