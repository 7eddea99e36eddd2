// The local server as the program runs it, when another program holds its
// port: the page of its own, the notices, the port taken over once free.
#include "localserver/local_endpoint.h"

#include <gtest/gtest.h>

#include "tests/concurrent_test.h"
#include "tests/sealing.h"

namespace wickerlane {
namespace {

using test::runCapturing;

// The status of a request, "000" when nothing answers.
std::string statusOf(const std::string& url, bool post = false) {
  // The trailing "; true" makes the shell exit 0 even when curl fails. -w then prints only the
  // code, with no output from the body.
  return runCapturing({"/bin/sh", "-c",
                       std::string("/usr/bin/curl -s -o /dev/null -w %{http_code} --max-time 10 ") +
                           (post ? "-d {} " : "") + url + "; true"});
}

CONCURRENT_TEST(LocalEndpoint, ServesAPageOfItsOwnWhileThePortIsHeldAndTakesThePortWhenFree) {
  // This listener stands for another program holding the port, on a free loopback port picked by
  // the system.
  auto holder = platform::TcpListener::listenOnLoopback(0);
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->port();
  std::mutex mutex;
  std::vector<PortNotice> notices;
  std::atomic<int> handed{0};
  // Retrying every 20 ms keeps the test short. The holder lookup reports only an account,
  // "nobody", and no process name.
  LocalEndpointOptions options{
      .port = port,
      .retryEvery = std::chrono::milliseconds(20),
      .listen = platform::TcpListener::listenOnLoopback,
      .holder = [](std::uint16_t) { return platform::PortHolder{false, "nobody", ""}; },
  };
  LocalEndpoint endpoint(LocalRoutes{[&](std::string_view, WireEnvelope) { ++handed; }, [] { return std::string("PAGE"); }},
                         [&](const PortNotice& n) {
                           std::lock_guard lock(mutex);
                           notices.push_back(n);
                         },
                         options);
  // While the port is held, the endpoint serves its page on a port of its own. There, /handoff
  // answers 404 and hands nothing over.
  const std::string ownPage = endpoint.pageUrl();
  ASSERT_NE(endpoint.pagePort(), port);
  EXPECT_FALSE(endpoint.servesHandoff());
  EXPECT_EQ(statusOf(ownPage + "/"), "200");
  EXPECT_EQ(statusOf(ownPage + "/handoff", true), "404");
  EXPECT_EQ(handed, 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(notices.empty());  // told once started, after the banner
  }

  endpoint.start();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].what, PortNotice::What::taken);
    // The 20 ms retry interval, shown in whole seconds, reads "every 0 seconds".
    EXPECT_EQ(portNoticeText(notices[0], true),
              "Port " + std::to_string(port) +
                  " is in use by another program (of the account nobody): nothing from the phone arrives over the "
                  "local network (only through the relay) until it is free. Wickerlane tries it again every 0 seconds.");
  }
  // 100 ms at 20 ms per try is about five attempts while the port is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few tries while it is still held
  EXPECT_FALSE(endpoint.servesHandoff());

  // The other program ends: the port is taken over, the notice says so, the
  // page of its own closes.
  holder->close();
  { auto gone = std::move(*holder); }
  // Polls for up to 500 × 10 ms = 5 s for the retry to take the freed port.
  for (int i = 0; i < 500 && !endpoint.servesHandoff(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(endpoint.servesHandoff());
  EXPECT_EQ(endpoint.pageUrl(), pageUrlOn(port));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].what, PortNotice::What::freed);
    EXPECT_EQ(portNoticeText(notices[1], true),
              "Port " + std::to_string(port) +
                  " is free again: items from the phone arrive over the local network, and the pairing page is " +
                  pageUrlOn(port) + ".");
  }
  // /handoff on the taken-over port now answers 200 and hands exactly one envelope to the route.
  EXPECT_EQ(statusOf(pageUrlOn(port) + "/handoff", true), "200");
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(statusOf(ownPage + "/"), "000");  // closed
}

// One case for each kind of holder: unknown, account only, process and account, and process only.
// With the second argument false, the text never mentions the relay and names a 30-second retry.
TEST(LocalEndpoint, NamesTheHolderAsTheSystemTellsIt) {
  const struct {
    std::optional<platform::PortHolder> holder;
    std::string_view who;
  } cases[] = {
      {std::nullopt, "another program:"},
      {platform::PortHolder{false, "alice", ""}, "another program (of the account alice):"},
      {platform::PortHolder{true, "bob", "python3"}, "another program (python3, of the account bob):"},
      {platform::PortHolder{false, "", "OtherApp.exe"}, "another program (OtherApp.exe):"},
  };
  for (const auto& c : cases) {
    // The notice is built directly, without any endpoint, so only the text rules are tested here.
    const std::string text = portNoticeText({PortNotice::What::taken, 47892, c.holder}, false);
    EXPECT_NE(text.find(c.who), std::string::npos) << text;
    EXPECT_EQ(text.find("relay"), std::string::npos) << text;
    EXPECT_NE(text.find("every 30 seconds"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace wickerlane
