// The request path in-process: Beast's parser, the canonical path, the
// router and the hand-off, over a socket pair holding arbitrary bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "localserver/http_routing.h"
#include "localserver/local_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wickerlane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The canonical form is canonical, and a redirect never targets itself.
  if (auto target = parseRequestTarget(text)) {
    const std::string canonical = canonicalPath(target->path);
    if (canonical.empty() || canonical[0] != '/' || canonicalPath(canonical) != canonical) std::abort();
    const auto decision = routeRequest(*target);
    if (decision.redirectTo && target->path == canonical) std::abort();
  }

  if (size > 48 * 1024) return 0;  // fits the socket buffer in one write
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(fds[1], SHUT_WR);
  std::thread drain([fd = fds[1]] {
    char sink[65536];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  });
  {
    platform::TcpConnection connection(fds[0]);
    ServerLimits limits;
    limits.maxBodyBytes = 1 << 16;
    limits.idleTimeout = std::chrono::milliseconds(20);
    limits.headDeadline = std::chrono::milliseconds(50);
    limits.bodyBudgetBytes = 1 << 18;
    RequestContext context;
    context.handleEnvelope = [](std::string_view source, WireEnvelope) {
      if (source != kLocalSource) std::abort();
    };
    context.pageHtml = "PAGE";
    context.ownPort = 47892;
    Admission admission(limits, [] { return ServerClock::now(); }, {[](std::uintptr_t) {}, [](std::uintptr_t) {},
                                                                    [](std::uintptr_t) { return false; }});
    const auto arrived = admission.arrive({}, nullptr);
    if (!arrived.ticket) std::abort();
    serveHttpConnection(connection, context, limits, admission, arrived.ticket->slot);
    if (admission.budgetUsed() != 0) std::abort();  // every request gives back what it took
  }
  drain.join();
  return 0;
}
