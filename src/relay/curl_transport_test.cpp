/*
 * Checks that a TLS handshake that never finishes fails on the handshake limit rather than the
 * much longer connect limit, whatever the letter case of "https". It also checks that a scheme
 * other than http or https is refused before any connection is made.
 */
#include "relay/curl_transport.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"
#include "platform/tcp.h"

namespace wickerlane {
namespace {

// A server that takes the TCP connection (the kernel does, from the listen
// backlog) and never answers the ClientHello.
TEST(CurlTransport, GivesTheTlsHandshakeItsOwnLimitWhateverTheSchemesLetterCase) {
  // Port 0 lets the system pick a free loopback port.
  auto silent = platform::TcpListener::listenOnLoopback(0);
  ASSERT_TRUE(silent);
  // Connect is 20 s and handshake is 300 ms, so a failure between 300 ms and 5 s can only come
  // from the handshake limit.
  const auto transport = makeCurlTransport(test::fakeEnvironment({}),
                                           {.connect = std::chrono::seconds(20),
                                            .handshake = std::chrono::milliseconds(300)});
  for (const char* scheme : {"https", "HTTPS", "Https"}) {
    SCOPED_TRACE(scheme);
    const auto started = std::chrono::steady_clock::now();
    const auto response = transport->perform(
        {"GET", std::string(scheme) + "://127.0.0.1:" + std::to_string(silent->port()) + "/x", {}, std::nullopt},
        true, 1024);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    // The request must have gone out: the scheme was accepted in every case.
    EXPECT_EQ(response.error().message.find("unsupported"), std::string::npos) << response.error().message;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  const auto other = transport->perform({"GET", "ftp://127.0.0.1/x", {}, std::nullopt}, true, 1024);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("unsupported protocol scheme"), std::string::npos);
}

}  // namespace
}  // namespace wickerlane
