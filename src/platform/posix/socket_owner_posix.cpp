/*
 * Finds which account holds the other end of a loopback TCP connection, and who listens on a port.
 * loopbackPeerAccount asks the kernel's socket diagnostics over netlink for the socket's uid. When
 * that gives nothing, it looks the connection up in the rows of /proc/net/tcp and tcp6. portHolder
 * takes the listener from those rows and names its owner from the password database. Only when the
 * owner is this process's effective uid does it find the program, by scanning /proc for a
 * descriptor that links to the socket's inode.
 */
#include "platform/socket_owner.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/tcp_tables.h"

namespace wickerlane::platform {
namespace {

constexpr int kDiagAnswerMs = 1000;  // the kernel answers at once; this is for a kernel that does not

// True for an IPv4-mapped IPv6 address: ten zero bytes, then FF FF, then the IPv4 address in the
// last four bytes.
bool isMapped(const PeerAddress& a) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

// The uid of the socket whose own end is `ends.peer` and whose remote end is
// `ends.local`, from the kernel's socket diagnostics: one exact lookup.
std::optional<std::uint32_t> uidFromSockDiag(const TcpEnds& ends) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& r = message.request;
  r.sdiag_protocol = IPPROTO_TCP;
  // All state bits set, so a socket in any TCP state matches.
  r.idiag_states = ~0u;
  // The peer's end is the source in the request because it is the socket being asked about; ports
  // go in network byte order.
  r.id.idiag_sport = htons(ends.peer.port);
  r.id.idiag_dport = htons(ends.local.port);
  // No cookie is known, so the kernel matches on addresses and ports alone.
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // An IPv4 peer (mapped in our dual-stack view) is asked for in IPv4's
  // terms; the kernel finds it whichever family its socket is.
  if (isMapped(ends.peer.address) && isMapped(ends.local.address)) {
    r.sdiag_family = AF_INET;
    // The last four bytes of a mapped address are its IPv4 address.
    std::memcpy(r.id.idiag_src, ends.peer.address.bytes.data() + 12, 4);
    std::memcpy(r.id.idiag_dst, ends.local.address.bytes.data() + 12, 4);
  } else {
    r.sdiag_family = AF_INET6;
    std::memcpy(r.id.idiag_src, ends.peer.address.bytes.data(), 16);
    std::memcpy(r.id.idiag_dst, ends.local.address.bytes.data(), 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::uint32_t> uid;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char answer[8192];
    pollfd p{fd, POLLIN, 0};
    // No answer within kDiagAnswerMs, or a failed poll, counts as n = -1 and leaves uid empty.
    const ssize_t n = ::poll(&p, 1, kDiagAnswerMs) == 1 ? ::recv(fd, answer, sizeof answer, 0) : -1;
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(answer);
      std::size_t left = static_cast<std::size_t>(n);
      for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // Skips other message types, such as errors or done, and any too short for an
        // inet_diag_msg. The first full answer's uid is taken.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        uid = found->idiag_uid;
        break;
      }
    }
  }
  ::close(fd);
  return uid;
}

std::vector<TcpTableRow> procNetTcpRows() {
  std::vector<TcpTableRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // Each table is read up to 64 MiB. A table that cannot be read is skipped, and the rows of the
    // rest are joined.
    if (auto text = readWholeFile(table, 64u << 20)) {
      auto more = parseProcNetTcp(*text);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  }
  return rows;
}

// The name of this account's process that holds the socket `inode`, from
// its descriptors; empty when none is found.
std::string programHoldingSocket(std::uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = ::opendir("/proc");
  if (!processes) return {};
  std::string name;
  while (dirent* p = ::readdir(processes)) {
    // Only numeric entries of /proc are processes.
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;  // another account's
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      // A socket link is "socket:[", up to 20 digits and "]", which fits in 64 bytes. n gives the
      // length, since readlink adds no terminator.
      const ssize_t n = ::readlink((base + "/fd/" + f->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) {
      std::ifstream comm(base + "/comm");
      // comm holds the short name of the process followed by a newline, which getline drops.
      std::getline(comm, name);
      break;
    }
  }
  ::closedir(processes);
  return name;
}

std::string userName(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // When no entry exists, getpwuid_r returns 0 with `found` null, and the uid is shown as a
  // number, such as "uid 1001".
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace

PeerAccount loopbackPeerAccount(const TcpEnds& ends) {
  // The /proc tables are read only when socket diagnostics give no uid.
  std::optional<std::uint32_t> uid = uidFromSockDiag(ends);
  if (!uid) {
    const auto rows = procNetTcpRows();
    if (const auto row = rowOfPeer(rows, ends)) uid = row->owner;
  }
  if (!uid) return PeerAccount::unknown;
  // own means the same effective uid as this process.
  return *uid == ::geteuid() ? PeerAccount::own : PeerAccount::other;
}

std::optional<PortHolder> portHolder(std::uint16_t port) {
  const auto rows = procNetTcpRows();
  const auto row = rowListeningOn(rows, port);
  if (!row) return std::nullopt;
  PortHolder holder;
  holder.ownAccount = row->owner == ::geteuid();
  holder.user = userName(row->owner);
  // The program is sought only for the own account; the scan skips processes whose fd directory
  // cannot be opened.
  if (holder.ownAccount) holder.program = programHoldingSocket(row->inode);
  return holder;
}

}  // namespace wickerlane::platform
