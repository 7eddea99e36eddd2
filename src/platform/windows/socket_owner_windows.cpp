// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <iterator>
#include <vector>

#include "platform/socket_owner.h"
#include "platform/tcp_tables.h"
#include "platform/files.h"
#include "platform/windows/process_names.h"
#include "platform/windows/unique_handle.h"

namespace wickerlane::platform {
namespace {

// The system's table of TCP sockets of one family with their owning
// processes, as rows; empty when it cannot be read.
template <class Table>
std::vector<std::uint8_t> extendedTable(ULONG family, TCP_TABLE_CLASS kind) {
  // The buffer starts at 16 KiB, with up to four tries. When the table is larger,
  // GetExtendedTcpTable writes the size it needs into size, and the buffer grows to that plus 4
  // KiB. Any other error, or four misses, gives an empty vector, which callers treat as no rows.
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD status = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, kind, 0);
    if (status == NO_ERROR) return buffer;
    if (status != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size + 4096);  // it may grow before the next call
  }
  return {};
}

// The row keeps the port in network byte order in its low 16 bits. On a little-endian machine a
// stored 0x5000 becomes port 80.
std::uint16_t portOfRow(DWORD port) { return ntohs(static_cast<u_short>(port & 0xFFFF)); }

// Listeners or connections, as asked: IPv4 rows first, then IPv6. A family whose table cannot be
// read adds no rows and does not fail the call.
std::vector<TcpTableRow> tcpRows(bool listeners) {
  std::vector<TcpTableRow> rows;
  const TCP_TABLE_CLASS kind = listeners ? TCP_TABLE_OWNER_PID_LISTENER : TCP_TABLE_OWNER_PID_CONNECTIONS;
  const auto v4 = extendedTable<MIB_TCPTABLE_OWNER_PID>(AF_INET, kind);
  if (!v4.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      std::uint8_t local[4], remote[4];
      // The address bytes are copied as they sit in memory, in network order, with no conversion.
      std::memcpy(local, &r.dwLocalAddr, 4);
      std::memcpy(remote, &r.dwRemoteAddr, 4);
      rows.push_back({{PeerAddress::fromIPv4(local), portOfRow(r.dwLocalPort)},
                      {PeerAddress::fromIPv4(remote), portOfRow(r.dwRemotePort)},
                      r.dwState == MIB_TCP_STATE_LISTEN, r.dwOwningPid, 0});
    }
  }
  const auto v6 = extendedTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, kind);
  if (!v6.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
      TcpTableRow row;
      std::memcpy(row.local.address.bytes.data(), r.ucLocalAddr, 16);
      std::memcpy(row.remote.address.bytes.data(), r.ucRemoteAddr, 16);
      row.local.port = portOfRow(r.dwLocalPort);
      row.remote.port = portOfRow(r.dwRemotePort);
      row.listening = r.dwState == MIB_TCP_STATE_LISTEN;
      row.owner = r.dwOwningPid;
      rows.push_back(row);
    }
  }
  return rows;
}

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<std::uint8_t> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  UniqueHandle hold(token);
  DWORD size = 0;
  // The first call only asks for the size. A size of 0 gives an empty result.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  // The SID lies inside buffer, so its GetLengthSid bytes are copied out before buffer is freed.
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return std::vector<std::uint8_t>(bytes, bytes + GetLengthSid(sid));
}

std::vector<std::uint8_t> userOfProcess(DWORD pid) {
  // A pid that cannot be opened with the limited query right gives an empty SID.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  return tokenUser(process.get());
}

}  // namespace

// If rowOfPeer finds no connection row matching ends, the result is unknown. A row owned by this
// process is own at once. Otherwise the owner's SID is compared with this process's own.
PeerAccount loopbackPeerAccount(const TcpEnds& ends) {
  const auto rows = tcpRows(false);
  const auto row = rowOfPeer(rows, ends);
  if (!row) return PeerAccount::unknown;
  if (row->owner == GetCurrentProcessId()) return PeerAccount::own;
  const auto theirs = userOfProcess(row->owner);
  if (theirs.empty()) return PeerAccount::unknown;  // a process that may not be asked is no proof of anything
  const auto ours = tokenUser(GetCurrentProcess());
  return sameAccount(theirs, ours) ? PeerAccount::own : PeerAccount::other;
}

// Gives nullopt when no listener row matches the port. ownAccount is false both for another
// account and for an owner whose SID cannot be read.
std::optional<PortHolder> portHolder(std::uint16_t port) {
  const auto rows = tcpRows(true);
  const auto row = rowListeningOn(rows, port);
  if (!row) return std::nullopt;
  PortHolder holder;
  const auto theirs = userOfProcess(row->owner);
  holder.ownAccount = !theirs.empty() && sameAccount(theirs, tokenUser(GetCurrentProcess()));
  holder.program = programNameOf(row->owner);
  return holder;
}

}  // namespace wickerlane::platform
