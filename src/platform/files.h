#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace wickerlane::platform {

// Creates `folder` and every missing parent with `mode`; an existing folder
// is no failure.
[[nodiscard]] Result<void> makeFolders(const std::filesystem::path& folder, unsigned mode);

// Reads the whole regular file; fails for a folder, a missing or unreadable
// file, or one longer than `limitBytes`.
[[nodiscard]] Result<std::string> readWholeFile(const std::filesystem::path& file,
                                                std::size_t limitBytes);

struct ReplaceOptions {
  unsigned newFileMode = 0644;  // permission bits when no file was there
  bool keepExistingMode = false;  // an existing file's bits carry over
  bool durable = false;           // flushed to disk before and after the rename
};

// Replaces `file` with `content` as a whole: the bytes go to a temporary file
// in the same folder, which is then renamed over `file`. Readers see the old
// content or the new, never a part; on failure nothing is left behind and the
// old file is untouched. A symbolic link at `file` is replaced, not followed.
[[nodiscard]] Result<void> replaceFile(const std::filesystem::path& file, std::string_view content,
                                       const ReplaceOptions& options);

}  // namespace wickerlane::platform
