#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/tcp.h"

namespace wickerlane::platform {

// The portable part of asking the system who holds a TCP socket: its
// tables of sockets read as rows, and the walk that finds the row of one
// end. The system calls that fill them are each platform's
// (socket_owner.h).

// One socket of the system's table: its own end, the end it is connected to
// (zero for a listener), whether it listens, and whose it is (the owner's
// uid on Linux, the owning process's id on Windows) with its inode where
// the table gives one.
struct TcpTableRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  bool listening = false;
  std::uint32_t owner = 0;
  std::uint64_t inode = 0;
};

// The row of the socket at the far end of a connection whose ends, as this
// program sees them, are `ends`: its local end is our peer and its remote
// end is ours. An IPv4 socket's row matches our IPv4-mapped view of it.
std::optional<TcpTableRow> rowOfPeer(std::span<const TcpTableRow> rows, const TcpEnds& ends);

// The row of a socket that listens on `port`, on any address.
std::optional<TcpTableRow> rowListeningOn(std::span<const TcpTableRow> rows, std::uint16_t port);

// Linux's /proc/net/tcp or /proc/net/tcp6 as rows (the kernel prints each
// address word in the machine's byte order: little-endian here). Lines that
// cannot be read are skipped.
std::vector<TcpTableRow> parseProcNetTcp(std::string_view table);

// Whether two security identifiers (Windows' SIDs, as bytes) name one
// account: the same bytes, and a well-formed length.
bool sameAccount(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace wickerlane::platform
