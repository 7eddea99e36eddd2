/*
 * Writes a whole buffer to a descriptor, retrying short and interrupted writes. With a deadline,
 * it waits for room with poll, whose timeout millisecondsUntil computes.
 */
#include "platform/posix/posix_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/posix_error.h"

namespace wickerlane::platform {

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // Capped at 2^30 ms so a distant deadline fits poll's int; a past deadline gives 0, which polls
  // without waiting.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

Result<void> writeAll(int fd, std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // O_NONBLOCK is added to the existing flags and stays set after the call.
  if (deadline) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return fail(ErrorKind::io, "write: no byte was taken");
    if (errno == EINTR) continue;
    if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // Any poll result but a timeout loops back to write, which reports its own error.
      if (::poll(&p, 1, millisecondsUntil(*deadline)) == 0) return fail(ErrorKind::timedOut, "write: no room in time");
      continue;
    }
    return posixError("write", errno);
  }
  return {};
}

}  // namespace wickerlane::platform
