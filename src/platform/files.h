#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace wickerlane::platform {

// Paths carry UTF-8 inside the program. These convert at the edge, so that
// Windows never reads the bytes in its ANSI code page.
inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Permission bits (`mode`, `newFileMode`) are POSIX's; on Windows a folder
// or file is an ordinary, writable one and the bits are not used.

// Creates `folder` and every missing parent with `mode` less the umask, as
// mkdir does; an existing folder is no failure.
[[nodiscard]] Result<void> makeFolders(const std::filesystem::path& folder, unsigned mode);

// Reads the whole regular file (a link to one is followed); fails at once,
// without waiting for a writer, for a FIFO, a device, a socket or a folder,
// and for a missing or unreadable file or one longer than `limitBytes`.
[[nodiscard]] Result<std::string> readWholeFile(const std::filesystem::path& file,
                                                std::size_t limitBytes);

struct ReplaceOptions {
  unsigned newFileMode = 0644;  // permission bits, less the umask, when no file was there
  bool keepExistingMode = false;  // an existing file's bits carry over, never wider than newFileMode
  bool durable = false;           // flushed to disk before and after the rename
};

// Where the picture that wants the file name `name` is saved in `folder`.
// POSIX: `name` itself. Windows: the name made valid there
// (windows_rules::validFileName), and where a file of that name exists in
// another letter case (another picture: names differ in case only on
// Windows' side), " (2)", " (3)"... until a free name or one in the same
// case (the same picture again, which it replaces). Any task.
std::filesystem::path pictureFile(const std::filesystem::path& folder, std::string_view name);

// Replaces `file` with `content` as a whole: the bytes go to a temporary file
// in the same folder, which is then renamed over `file`. Readers see the old
// content or the new, never a part; on failure nothing is left behind and the
// old file is untouched. A symbolic link at `file` is replaced, not followed.
[[nodiscard]] Result<void> replaceFile(const std::filesystem::path& file, std::string_view content,
                                       const ReplaceOptions& options);

// A file of the user's own that grows by whole records, written in place
// at the offsets its owner chooses, so that a write cut short (a crash, a
// full disk) can be written over by the next one. Closed when destroyed.
// One task at a time.
class RecordFile {
 public:
  virtual ~RecordFile() = default;
  // Writes all of `bytes` at `offset`. A failure may leave a part of them
  // written.
  [[nodiscard]] virtual Result<void> writeAt(std::uint64_t offset, std::string_view bytes) = 0;
};

// Opens `file` for writing at offsets, creating it when absent. POSIX: a
// new file gets `mode` less the umask, an existing one is narrowed to
// `mode`, and a symbolic link at `file` is refused rather than followed.
[[nodiscard]] Result<std::unique_ptr<RecordFile>> openRecordFile(const std::filesystem::path& file, unsigned mode);

// The file system as the program's parts use it (the pictures, the pairing
// record, the delivered items, the tray's choices): the calls above behind
// one interface, so that a test can put a fault into one of them (a full
// disk, a failed rename, a folder that vanished or is read-only) and leave
// the rest to the system, as leveldb's Env and EnvWrapper do. Any task.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  [[nodiscard]] virtual Result<void> makeFolders(const std::filesystem::path& folder, unsigned mode) = 0;
  [[nodiscard]] virtual Result<std::string> readWholeFile(const std::filesystem::path& file,
                                                          std::size_t limitBytes) = 0;
  [[nodiscard]] virtual Result<void> replaceFile(const std::filesystem::path& file, std::string_view content,
                                                 const ReplaceOptions& options) = 0;
  virtual std::filesystem::path pictureFile(const std::filesystem::path& folder, std::string_view name) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<RecordFile>> openRecordFile(const std::filesystem::path& file,
                                                                           unsigned mode) = 0;
};

// The system's file system: the functions above.
FileSystem& systemFiles();

// Hands every call to `target`; a test overrides the one it makes fail.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target = systemFiles()) : target_(target) {}
  Result<void> makeFolders(const std::filesystem::path& folder, unsigned mode) override {
    return target_.makeFolders(folder, mode);
  }
  Result<std::string> readWholeFile(const std::filesystem::path& file, std::size_t limitBytes) override {
    return target_.readWholeFile(file, limitBytes);
  }
  Result<void> replaceFile(const std::filesystem::path& file, std::string_view content,
                           const ReplaceOptions& options) override {
    return target_.replaceFile(file, content, options);
  }
  std::filesystem::path pictureFile(const std::filesystem::path& folder, std::string_view name) override {
    return target_.pictureFile(folder, name);
  }
  Result<std::unique_ptr<RecordFile>> openRecordFile(const std::filesystem::path& file, unsigned mode) override {
    return target_.openRecordFile(file, mode);
  }

 private:
  FileSystem& target_;
};

}  // namespace wickerlane::platform
