// The pairing page and its QR code, down to a real browser and a real QR
// reader; and the page refused to peers on another host.
#include <gtest/gtest.h>


#include "tests/child_process.h"
#include "localserver/local_server.h"
#include "localserver/pairing_page.h"
#include "tests/raw_http.h"
#include "tests/sealing.h"
#include "tests/concurrent_test.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::readFile;
using test::runCapturing;
using test::TempDir;

PairingConfig sampleRecord(std::string name = "Desk & <Co>") {
  return {1, "3f2c1a9e-6b7d-4e21-9c3a-0d5e8f7a6b4c", "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", std::move(name),
          "q1w2e3r4t5y6u7i8o9p0a1s2d3f4g5h6j7k8l9z0x1c=", "https://wickerlane-relay.europe-west1.firebasedatabase.app",
          "AIzaSyD4-example-key-0123456789abcdefgh"};
}

TEST(PairingPage, PayloadIsTheCompactRecordWithItsLength) {
  const PairingConfig c = sampleRecord("a<b");
  const std::string payload = qrPayload(c);
  EXPECT_EQ(payload.size(), 225 + std::string_view("a\\u003cb").size() + c.RTDBUrl.size() + c.FirebaseAPIKey.size());
  EXPECT_EQ(parsePairingConfig(payload).value(), c);
  EXPECT_EQ(payload.find(' '), std::string::npos);
}

TEST(PairingPage, ShowsTheNameAsTextAndRefersToNothingOutside) {
  EXPECT_EQ(escapeHtml(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  const PairingConfig c = sampleRecord("<script>alert(1)</script> & co");
  const std::string html = pairingPageHtml(c, qrPayload(c)).value();
  EXPECT_NE(html.find("Wickerlane for Windows \xc2\xb7 &lt;script&gt;alert(1)&lt;/script&gt; &amp; co</div>"),
            std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  for (std::string_view text :
       {"<meta charset=\"utf-8\">", "<title>Wickerlane for Windows</title>", "<h2>Pair Your Android Phone</h2>",
        "Open <b>Wickerlane</b> on Android \xe2\x86\x92 tap <b>+ Pair Mac</b> \xe2\x86\x92 scan this QR code.",
        "Keep the Wickerlane console window open while working.<br>Screenshots land straight on Ctrl+V and in "
        "Downloads\\Wickerlane.",
        "width=\"220\" height=\"220\" alt=\"Pairing QR Code\""}) {
    EXPECT_NE(html.find(text), std::string::npos) << text;
  }
  // The banner's Pair Hash under the QR code: the user can tell that the page
  // is the one of the program they started.
  const auto hash = html.find("<p class=\"hash\">Pair Hash: " + sha256Prefix12(c.PairID) + "</p>");
  EXPECT_NE(hash, std::string::npos);
  EXPECT_GT(hash, html.find("alt=\"Pairing QR Code\""));
  // Every reference is a data URL: nothing loads from elsewhere.
  int references = 0;
  for (std::string_view attribute : {"src=", "href=", "url(", "@import", "srcset="}) {
    for (auto at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
      ++references;
      EXPECT_EQ(html.compare(at + attribute.size(), 6, "\"data:"), 0) << html.substr(at, 40);
    }
  }
  EXPECT_EQ(references, 1);  // the QR image alone
}

TEST(PairingPage, SaysWhereItRunsWhereItIsNotTheWindowsConsoleProgram) {
  const PairingConfig c = sampleRecord("desk");
  const std::string html =
      pairingPageHtml(c, qrPayload(c),
                      {.platformName = "Linux", .keepRunning = "Keep Wickerlane running while working.",
                       .picturesFolder = "~/Downloads/<Wickerlane>"})
          .value();
  for (std::string_view text : {"<title>Wickerlane for Linux</title>", ">Wickerlane for Linux \xc2\xb7 desk</div>",
                                "Keep Wickerlane running while working.<br>Screenshots land straight on Ctrl+V and in "
                                "~/Downloads/&lt;Wickerlane&gt;."}) {
    EXPECT_NE(html.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(html.find("Windows"), std::string::npos);
  EXPECT_EQ(html.find("console"), std::string::npos);
  EXPECT_NE(html.find("+ Pair Mac"), std::string::npos);  // the phone's own label
}

CONCURRENT_TEST(PairingPage, ARealBrowserShowsAQrCodeThatReadsBackAsThePayload) {
  const PairingConfig c = sampleRecord("Büro-PC <2>");
  const std::string payload = qrPayload(c);
  LocalServer server(platform::TcpListener::listenOnLoopback(0).value(),
                     LocalRoutes{[](std::string_view, WireEnvelope) {}, [&] { return pairingPageHtml(c, payload).value(); }});
  server.start();
  TempDir dir;
  const std::string shot = (dir / "shot.png").string();
  ChildProcess chromium("/usr/bin/chromium",
                        {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}},
                        "", {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + (dir / "profile").string(), "--window-size=800,700",
                             "--screenshot=" + shot, "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  ASSERT_EQ(chromium.wait(std::chrono::seconds(90)), 0) << chromium.output();
  ASSERT_TRUE(std::filesystem::exists(shot));
  EXPECT_EQ(runCapturing({"/usr/bin/zbarimg", "--nodbus", "--raw", "-q", "-Sbinary", shot}), payload);
}

CONCURRENT_TEST(PairingPage, APeerOnAnotherHostGetsNoPageButCanHandOff) {
  const std::string ns = "wltest" + std::to_string(::getpid());
  const std::string hostSide = "wlh" + std::to_string(::getpid() % 100000), nsSide = "wln" + std::to_string(::getpid() % 100000);
  const std::string setup = "set -e; ip netns add " + ns + "; ip link add " + hostSide + " type veth peer name " +
                            nsSide + "; ip link set " + nsSide + " netns " + ns + "; ip addr add 10.250.0.1/24 dev " +
                            hostSide + "; ip link set " + hostSide + " up; ip netns exec " + ns +
                            " ip addr add 10.250.0.2/24 dev " + nsSide + "; ip netns exec " + ns + " ip link set " +
                            nsSide + " up; ip netns exec " + ns + " ip link set lo up";
  const std::string teardown = "ip netns del " + ns + " 2>/dev/null; ip link del " + hostSide + " 2>/dev/null; true";
  if (std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) != 0) {
    (void)std::system(teardown.c_str());
    GTEST_SKIP() << "cannot make a network namespace here (needs root and iproute2)";
  }
  std::vector<std::string> handed;
  {
    LocalServer server(platform::TcpListener::listenOnAllAddresses(0).value(),
                       LocalRoutes{[&](std::string_view, WireEnvelope e) { handed.push_back(e.ID); }, [] { return std::string("PAGE"); }});
    server.start();
    const std::string base = "http://10.250.0.1:" + std::to_string(server.port());
    auto fromPeer = [&](std::vector<std::string> args) {
      std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/curl", "-s", "-o", "-", "-w", "|%{http_code}",
                                    "--max-time", "10"};
      argv.insert(argv.end(), args.begin(), args.end());
      return runCapturing(argv);
    };
    EXPECT_EQ(fromPeer({base + "/"}), "|403");
    EXPECT_EQ(fromPeer({"-H", "Host: 127.0.0.1:" + std::to_string(server.port()), base + "/"}), "|403");
    EXPECT_EQ(fromPeer({"-d", R"({"id":"from-lan"})", base + "/handoff"}), "{\"ok\":true}|200");
  }
  (void)std::system(teardown.c_str());
  EXPECT_EQ(handed, std::vector<std::string>{"from-lan"});
}

}  // namespace
}  // namespace wickerlane
