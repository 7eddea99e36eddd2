#pragma once

#include <cstddef>

#include "localserver/admission.h"
#include "localserver/request_handler.h"
#include "localserver/server_limits.h"
#include "platform/tcp.h"

namespace wickerlane {

// Serves every request of one connection until it ends (the peer closed it,
// a request could not be read, the idle limit passed, a reply said "close",
// or `admission` had it cut); what each connection task of LocalServer runs.
// Each request is answered by handleRequest with `context`. The connection
// tells `admission`, as its `slot` there, where it stands (idle, reading a
// head or a body, handled, replying) and how its body or reply moves, takes
// its body's budget from it before the body is read and gives it back
// before it returns; a body cut to make room is answered 408. Nothing is
// returned: every failure is the peer's and ends its connection. Throws only
// what the C++ runtime throws (memory), which the caller catches. Closing
// the connection is the caller's. Any task, one per connection.
void serveHttpConnection(platform::TcpConnection& connection, const RequestContext& context,
                         const ServerLimits& limits, Admission& admission, std::size_t slot);

}  // namespace wickerlane
