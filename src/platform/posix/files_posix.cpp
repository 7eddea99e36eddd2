/*
 * Reads and writes the program's files on POSIX. replaceFile writes the content into a new hidden
 * file beside the target, narrows its mode to the old file's if asked, optionally syncs it, and
 * renames it over the target, so the target holds either the old or the new content. readWholeFile
 * reads only regular files, up to a byte limit. makeFolders creates each missing folder along a
 * path. openRecordFile opens a file for writes at offsets and narrows its mode to the one given.
 */
#include "platform/files.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/posix_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wickerlane::platform {
namespace {

// Creates a new file with a hidden name of fixed length in `folder`, with
// `mode` as open(2) applies it (less the umask), so that any final name that
// fits the file system's limit can be written. Not mkstemp: its 0600 would
// have to be widened with fchmod, past the user's umask.
Result<std::pair<int, std::string>> createTemporary(const std::filesystem::path& folder, mode_t mode) {
  // sizeof less one drops the terminating NUL, leaving 62 letters; a random byte of 200 gives 200
  // % 62 = 14, which is 'o'.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Only a taken name (EEXIST) leads to another try; any other open error returns at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return posixError("random temporary name", errno);
    }
    std::string name = ".wickerlane-";
    for (unsigned char r : random) name.push_back(kLetters[r % (sizeof kLetters - 1)]);
    name += ".tmp";
    std::string path = (folder / name).string();
    // O_EXCL makes the open fail rather than reuse an existing file, and O_NOFOLLOW refuses a link
    // placed at that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST) return posixError("create " + path, errno);
  }
  return fail("create a temporary file in " + folder.string() + ": every name taken");
}

void syncFolder(const std::filesystem::path& folder) {
  // An empty folder means the target was a bare name, so the current folder is synced.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename itself already happened
  ::close(fd);
}

}  // namespace

std::filesystem::path pictureFile(const std::filesystem::path& folder, std::string_view name) {
  return folder / pathFromUtf8(name);
}

Result<void> makeFolders(const std::filesystem::path& folder, unsigned mode) {
  std::filesystem::path current;
  // For "/a/b" the parts build "/", "/a", "/a/b"; the root is skipped, and so is the empty part
  // that a trailing slash yields.
  for (const auto& part : folder) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    const int error = errno;
    struct stat st;
    // An existing folder counts as made; an existing file in its place is reported as ENOTDIR.
    if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return posixError("mkdir " + current.string(), error == EEXIST ? ENOTDIR : error);
  }
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& file, std::size_t limitBytes) {
  // Opened without blocking and checked before a byte is read: a FIFO at the
  // path would hold the open (or the read) until some writer came.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return posixError("open " + file.string(), errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read " + file.string() + ": not a regular file");
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return posixError("read " + file.string(), error);
    }
    // The check comes before the append: with a limit of 10 and 8 bytes held, a read of 3 more
    // fails, while a file of exactly 10 bytes passes.
    if (content.size() + static_cast<std::size_t>(n) > limitBytes) {
      ::close(fd);
      return fail("read " + file.string() + ": file too large");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<void> replaceFile(const std::filesystem::path& file, std::string_view content,
                         const ReplaceOptions& options) {
  const std::filesystem::path folder = file.parent_path();
  auto created = createTemporary(folder, static_cast<mode_t>(options.newFileMode));
  if (!created) return fail(created.error());
  const int fd = created->first;
  const std::string temporary = std::move(created->second);

  auto abandon = [&](Failure error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  };

  // An existing file's bits carry over, within the new file's: narrowed
  // never widened, so that a key never becomes readable by others because of
  // the file it replaces.
  struct stat existing;
  if (options.keepExistingMode && ::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // For example, an existing 0644 with a new mode of 0600 gives 0600, and an existing 0600 with
    // a new mode of 0644 also gives 0600.
    const mode_t mode = existing.st_mode & static_cast<mode_t>(options.newFileMode) & 0777;
    if (::fchmod(fd, mode) != 0) return abandon(posixError("chmod " + temporary, errno));
  }
  if (auto written = writeAll(fd, content); !written) return abandon(fail(written.error()));
  if (options.durable && ::fsync(fd) != 0) return abandon(posixError("fsync " + temporary, errno));
  // An error from close stops the rename, so a failed close never replaces the target.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return posixError("close " + temporary, error);
  }
  // The temporary lies in the target's folder, so the rename stays on one file system and swaps
  // the file in one step.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return posixError("rename " + file.string(), error);
  }
  // Syncing the folder records the rename itself, not just the file's bytes.
  if (options.durable) syncFolder(folder);
  return {};
}

namespace {

class PosixRecordFile final : public RecordFile {
 public:
  explicit PosixRecordFile(int fd) : fd_(fd) {}
  ~PosixRecordFile() override { ::close(fd_); }
  Result<void> writeAt(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      // pwrite leaves the file position alone; after a short write, the rest goes to the offset
      // advanced by n.
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return posixError("write", errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

 private:
  const int fd_;
};

}  // namespace

Result<std::unique_ptr<RecordFile>> openRecordFile(const std::filesystem::path& file, unsigned mode) {
  // Without O_EXCL an existing file is reused. O_NONBLOCK and O_NOCTTY keep a FIFO or a terminal
  // at the path from holding the open.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                        static_cast<mode_t>(mode));
  if (fd < 0) return posixError("open " + file.string(), errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open " + file.string() + ": not a regular file");
  }
  // The mode is only narrowed: a 0644 file with mode 0600 leaves 0044 set, so it is changed to
  // 0600, while a 0400 file leaves nothing set and is kept as it is.
  if ((st.st_mode & 0777 & ~static_cast<mode_t>(mode)) != 0 && ::fchmod(fd, st.st_mode & static_cast<mode_t>(mode) & 0777) != 0) {
    const int error = errno;
    ::close(fd);
    return posixError("chmod " + file.string(), error);
  }
  return std::unique_ptr<RecordFile>(new PosixRecordFile(fd));
}

}  // namespace wickerlane::platform
