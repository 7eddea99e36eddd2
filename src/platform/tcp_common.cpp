// What both platforms' sockets do alike, on top of their own reads.
#include <algorithm>

#include "platform/tcp.h"

namespace wickerlane::platform {

void TcpConnection::drainPeer(std::chrono::milliseconds drainTime) {
  // Each read waits at most this long for the peer's next bytes: a peer
  // that has nothing more in flight is let go at once.
  constexpr std::chrono::milliseconds kQuietPeer{500};
  const auto deadline = std::chrono::steady_clock::now() + drainTime;
  char sink[16384];
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const IoResult r = readSome(sink, std::min(sizeof sink, kDrainBytes - drained), std::min(left, kQuietPeer));
    if (r.timedOut || r.failed || r.bytes == 0) return;
    drained += r.bytes;
  }
}

}  // namespace wickerlane::platform
