#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/tcp.h"

namespace wickerlane::platform {

// Whose program holds the far end of a loopback connection, compared with
// the account that runs this one.
enum class PeerAccount { own, other, unknown };

// Asks the system who owns the socket at the peer's end of a loopback
// connection whose ends are `ends`. Linux: the socket's owner uid from the
// kernel (sock_diag, readable without privileges; /proc/net/tcp and tcp6
// where that is not to be had), against the effective uid. Windows: the
// process that owns the peer's end (GetExtendedTcpTable with owners) and its
// token's user, against this process's. `unknown` when the system does not
// say. Any task; a few system calls.
PeerAccount loopbackPeerAccount(const TcpEnds& ends);

// Who listens on a TCP port of this machine, as far as the system says:
// whether it runs under this account, the account's name (Linux) and the
// program's name (Linux: for this account's own programs only; Windows: any
// whose process can be asked).
struct PortHolder {
  bool ownAccount = false;
  std::string user;
  std::string program;
};
std::optional<PortHolder> portHolder(std::uint16_t port);

}  // namespace wickerlane::platform
