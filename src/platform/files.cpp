/*
 * Connects the FileSystem interface to the platform's free file functions: each override passes
 * its arguments on unchanged, and one shared instance serves the whole process.
 */
#include "platform/files.h"

namespace wickerlane::platform {
namespace {

class SystemFiles final : public FileSystem {
 public:
  Result<void> makeFolders(const std::filesystem::path& folder, unsigned mode) override {
    // Qualified with platform::, since an unqualified name would find this member and call itself.
    return platform::makeFolders(folder, mode);
  }
  Result<std::string> readWholeFile(const std::filesystem::path& file, std::size_t limitBytes) override {
    return platform::readWholeFile(file, limitBytes);
  }
  Result<void> replaceFile(const std::filesystem::path& file, std::string_view content,
                           const ReplaceOptions& options) override {
    return platform::replaceFile(file, content, options);
  }
  std::filesystem::path pictureFile(const std::filesystem::path& folder, std::string_view name) override {
    return platform::pictureFile(folder, name);
  }
  Result<std::unique_ptr<RecordFile>> openRecordFile(const std::filesystem::path& file, unsigned mode) override {
    return platform::openRecordFile(file, mode);
  }
};

}  // namespace

FileSystem& systemFiles() {
  // Built once on the first call, thread-safely, and kept until exit, so returned references stay
  // valid.
  static SystemFiles files;
  return files;
}

}  // namespace wickerlane::platform
