#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.h"

namespace wickerlane::platform {

// The one translation of an errno value into an Error: what was being done,
// and the system's words for why it failed.
inline ErrorKind posixErrorKind(int error) {
  switch (error) {
    case ENOENT: case ENOTDIR: return ErrorKind::notFound;
    case EEXIST: return ErrorKind::exists;
    case EACCES: case EPERM: case EROFS: return ErrorKind::refused;
    case ETIMEDOUT: return ErrorKind::timedOut;
    case EINVAL: case ENAMETOOLONG: case EILSEQ: return ErrorKind::invalid;
    case ENOSPC: case EDQUOT: case EFBIG: return ErrorKind::noSpace;
    case EIO: return ErrorKind::io;
    default: return ErrorKind::other;
  }
}

inline Failure posixError(const std::string& context, int error) {
  return fail(posixErrorKind(error), context + ": " + std::strerror(error));
}

}  // namespace wickerlane::platform
