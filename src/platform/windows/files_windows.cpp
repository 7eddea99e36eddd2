#include "platform/files.h"
#include "common/hex.h"
#include "platform/windows_rules.h"
#include "platform/random_source.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/windows_error.h"
#include "platform/windows/write_all.h"

#include <algorithm>

namespace wickerlane::platform {
namespace {

// A temporary name of fixed length beside `file`, whatever its own length.
std::filesystem::path temporaryName(const std::filesystem::path& file) {
  std::uint8_t random[8];
  systemRandomSource()(random);
  std::string name = ".wickerlane-";
  name += toHex(random);  // appended: GCC 12 warns falsely of the sum
  name += ".tmp";
  return file.parent_path() / name;
}

}  // namespace

std::filesystem::path pictureFile(const std::filesystem::path& folder, std::string_view name) {
  // Beyond this many pictures of one name, the last name is used as it is.
  constexpr int kMaxNumbered = 1000;
  const std::string valid = windows_rules::validFileName(name);
  for (int n = 1;; ++n) {
    const std::string candidate = n == 1 ? valid : windows_rules::numberedFileName(valid, n);
    const std::filesystem::path path = folder / pathFromUtf8(candidate);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return path;  // free
    FindClose(search);
    // The name as the folder holds it: the same picture again only in the
    // same letter case.
    if (std::wstring_view(found.cFileName) == path.filename().wstring() || n == kMaxNumbered) return path;
  }
}

Result<void> makeFolders(const std::filesystem::path& folder, unsigned) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    // The root ("C:\", "\\server\share\") and the drive ("C:") exist already.
    if (current == current.root_path() || current == current.root_name() || part.empty()) continue;
    if (CreateDirectoryW(current.c_str(), nullptr)) continue;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(current.c_str());
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      continue;
    }
    return windowsError("create folder " + utf8FromPath(current), error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error);
  }
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& file, std::size_t limitBytes) {
  UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return windowsError("open " + utf8FromPath(file), GetLastError());
  // Only a file on disk: a folder cannot be opened this way, and a pipe,
  // console or device is never read.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return fail("open " + utf8FromPath(file) + ": not a file");
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(handle.get(), buffer, sizeof buffer, &n, nullptr)) {
      return windowsError("read " + utf8FromPath(file), GetLastError());
    }
    if (n == 0) break;
    if (content.size() + n > limitBytes) return fail("read " + utf8FromPath(file) + ": file too large");
    content.append(buffer, n);
  }
  return content;
}

Result<void> replaceFile(const std::filesystem::path& file, std::string_view content, const ReplaceOptions& options) {
  const std::filesystem::path temporary = temporaryName(file);
  UniqueHandle handle(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return windowsError("create " + utf8FromPath(temporary), GetLastError());
  auto abandon = [&](Failure error) {
    handle.reset();
    DeleteFileW(temporary.c_str());
    return error;
  };
  if (auto written = writeAll(handle.get(), content); !written) return abandon(fail(written.error()));
  if (options.durable && !FlushFileBuffers(handle.get())) return abandon(windowsError("flush", GetLastError()));
  handle.reset();
  // MoveFileEx replaces a file (or a link, which is not followed) in one
  // step; with WRITE_THROUGH it returns only once the move is on disk.
  if (!MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return windowsError("replace " + utf8FromPath(file), error);
  }
  return {};
}

namespace {

class WindowsRecordFile final : public RecordFile {
 public:
  explicit WindowsRecordFile(UniqueHandle handle) : handle_(std::move(handle)) {}
  Result<void> writeAt(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!WriteFile(handle_.get(), bytes.data(), chunk, &n, &at)) return windowsError("write", GetLastError());
      if (n == 0) return fail(ErrorKind::io, "write: nothing written");
      bytes.remove_prefix(n);
      offset += n;
    }
    return {};
  }

 private:
  UniqueHandle handle_;
};

}  // namespace

Result<std::unique_ptr<RecordFile>> openRecordFile(const std::filesystem::path& file, unsigned) {
  // Read by others while open, and renamed over when compacted.
  UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return windowsError("open " + utf8FromPath(file), GetLastError());
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return fail("open " + utf8FromPath(file) + ": not a file");
  return std::unique_ptr<RecordFile>(new WindowsRecordFile(std::move(handle)));
}

}  // namespace wickerlane::platform
