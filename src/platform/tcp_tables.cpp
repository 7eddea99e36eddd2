#include "platform/tcp_tables.h"

#include <algorithm>
#include <charconv>

#include "common/ascii.h"

namespace wickerlane::platform {
namespace {

// One address as an IPv4-mapped or an IPv6 address, the same for both
// families' tables.
bool sameEndpoint(const TcpEndpoint& row, const TcpEndpoint& seen) {
  return row.port == seen.port && row.address == seen.address;
}

// A word of hexadecimal digits, or nullopt.
std::optional<std::uint32_t> hexWord(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int v = ascii::hexValue(c);
    if (v < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(v);
  }
  return value;
}

// "0100007F:1F90" (IPv4) or 32 digits and a port (IPv6): each word of 32
// bits printed in the kernel's own (little-endian) order.
std::optional<TcpEndpoint> parseEndpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32) || text.size() - colon - 1 != 4) {
    return std::nullopt;
  }
  TcpEndpoint e;
  const auto port = hexWord(text.substr(colon + 1));
  if (!port) return std::nullopt;
  e.port = static_cast<std::uint16_t>(*port);
  std::uint8_t bytes[16];
  const std::size_t words = colon / 8;
  for (std::size_t w = 0; w < words; ++w) {
    const auto word = hexWord(text.substr(w * 8, 8));
    if (!word) return std::nullopt;
    for (std::size_t b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<std::uint8_t>(*word >> (8 * b));
  }
  if (words == 1) {
    const std::uint8_t (&v4)[4] = *reinterpret_cast<const std::uint8_t(*)[4]>(bytes);
    e.address = PeerAddress::fromIPv4(v4);
  } else {
    std::copy_n(bytes, 16, e.address.bytes.begin());
  }
  return e;
}

template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number n{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<TcpTableRow> rowOfPeer(std::span<const TcpTableRow> rows, const TcpEnds& ends) {
  for (const auto& row : rows) {
    if (!row.listening && sameEndpoint(row.local, ends.peer) && sameEndpoint(row.remote, ends.local)) return row;
  }
  return std::nullopt;
}

std::optional<TcpTableRow> rowListeningOn(std::span<const TcpTableRow> rows, std::uint16_t port) {
  for (const auto& row : rows) {
    if (row.listening && row.local.port == port) return row;
  }
  return std::nullopt;
}

std::vector<TcpTableRow> parseProcNetTcp(std::string_view table) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
  // uid timeout inode ..."
  constexpr std::string_view kListenState = "0A";
  std::vector<TcpTableRow> rows;
  while (!table.empty()) {
    const auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = line.find(' ');
      fields.push_back(line.substr(0, stop));
      line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
    }
    if (fields.size() < 10 || !fields[0].ends_with(':')) continue;  // the heading, or a line cut short
    const auto local = parseEndpoint(fields[1]);
    const auto remote = parseEndpoint(fields[2]);
    const auto uid = decimal<std::uint32_t>(fields[7]);
    const auto inode = decimal<std::uint64_t>(fields[9]);
    if (!local || !remote || !uid || !inode) continue;
    rows.push_back({*local, *remote, fields[3] == kListenState, *uid, *inode});
  }
  return rows;
}

bool sameAccount(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // A SID: revision 1, its count of sub-authorities, six bytes of authority,
  // four bytes for each sub-authority.
  auto wellFormed = [](std::span<const std::uint8_t> sid) {
    return sid.size() >= 8 && sid[0] == 1 && sid.size() == 8 + 4 * std::size_t{sid[1]};
  };
  return wellFormed(a) && wellFormed(b) && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace wickerlane::platform
