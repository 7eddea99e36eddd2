#include "platform/tcp_tables.h"

#include <gtest/gtest.h>

namespace wickerlane::platform {
namespace {

PeerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return PeerAddress::fromIPv4(bytes);
}

PeerAddress v6Loopback() {
  PeerAddress a;
  a.bytes[15] = 1;
  return a;
}

// As Linux prints them: a listener on [::]:47892 and 127.0.0.1:631, and
// both ends of two loopback connections to 47892, one over IPv4 (the
// client's socket in the IPv4 table, ours in the IPv6 table, mapped) and
// one over IPv6.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17001 1 0 100 0 0 10 0\n"
    "   1: 0100007F:C350 0100007F:BB14 01 00000000:00000000 00:00000000 00000000 65534        0 17002 1 0 20 4 30 10 -1\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:BB14 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 18001 1 0 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:BB14 0000000000000000FFFF00000100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 18002 1 0 20 4 30 10 -1\n"
    "   2: 00000000000000000000000001000000:D431 00000000000000000000000001000000:BB14 01 00000000:00000000 00:00000000 00000000  1000        0 18003 1 0 20 4 30 10 -1\n"
    "   3: cut short\n";

TEST(TcpTables, FindsTheOwnerOfAConnectionsFarEndAndOfAListener) {
  auto rows = parseProcNetTcp(kTcp);
  const auto more = parseProcNetTcp(kTcp6);
  rows.insert(rows.end(), more.begin(), more.end());
  ASSERT_EQ(rows.size(), 5u);

  // Our view of the IPv4 connection: the mapped addresses of our dual-stack
  // socket. The far end is the client's IPv4 socket, another account's.
  const TcpEnds overIPv4{{v4(127, 0, 0, 1), 47892}, {v4(127, 0, 0, 1), 50000}};
  const auto client = rowOfPeer(rows, overIPv4);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->owner, 65534u);
  EXPECT_EQ(client->inode, 17002u);
  const TcpEnds overIPv6{{v6Loopback(), 47892}, {v6Loopback(), 54321}};
  ASSERT_TRUE(rowOfPeer(rows, overIPv6));
  EXPECT_EQ(rowOfPeer(rows, overIPv6)->owner, 1000u);
  // Seen from the client, the far end is our socket; a port of another
  // connection finds nothing.
  EXPECT_EQ(rowOfPeer(rows, TcpEnds{overIPv4.peer, overIPv4.local})->inode, 18002u);
  EXPECT_FALSE(rowOfPeer(rows, {{v4(127, 0, 0, 1), 47892}, {v4(127, 0, 0, 1), 50001}}));

  const auto listener = rowListeningOn(rows, 47892);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->owner, 1000u);
  EXPECT_EQ(listener->inode, 18001u);
  EXPECT_EQ(rowListeningOn(rows, 631)->local.address, v4(127, 0, 0, 1));
  EXPECT_FALSE(rowListeningOn(rows, 50000));
}

TEST(TcpTables, TwoSidsNameOneAccountOnlyByTheirWholeBytes) {
  const std::vector<std::uint8_t> user = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xE8, 3, 0, 0};
  std::vector<std::uint8_t> other = user;
  other.back() = 1;
  EXPECT_TRUE(sameAccount(user, user));
  EXPECT_FALSE(sameAccount(user, other));
  EXPECT_FALSE(sameAccount({}, {}));
  const std::vector<std::uint8_t> cut(user.begin(), user.end() - 4);  // says two sub-authorities, holds one
  EXPECT_FALSE(sameAccount(cut, cut));
}

}  // namespace
}  // namespace wickerlane::platform
