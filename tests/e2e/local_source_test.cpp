// The local source end to end: a sealed envelope posted to the running program
// reaches the clipboard (a stub clipboard program) before the reply comes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/child_process.h"
#include "tests/raw_http.h"
#include "tests/sealing.h"
#include "pairing/pairing_record.h"
#include "platform/tcp.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::readFile;
using test::runCapturing;
using test::TempDir;
using test::writeFile;

class LocalSource : public ::testing::Test {
 protected:
  LocalSource() {
    // The xclip script sleeps 0.2 seconds before writing its stdin to home/clipboard. A reply sent
    // before the clipboard program finished would therefore find that file not yet written in the
    // first test.
    writeFile(bin / "xclip", "#!/bin/sh\n/bin/sleep 0.2\n/bin/cat > '" + (home / "clipboard").string() + "'\n");
    ::chmod((bin / "xclip").c_str(), 0755);
  }
  // Only HOME and PATH are passed. The program keeps its config under the temporary home and finds
  // clipboard and browser programs only in bin.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path().string()}, {"PATH", bin.path().string()}};
  }
  // Reads the pairing key the program itself wrote under home. Call it only after the program has
  // started and written pairing.json.
  Bytes pairingKey() const {
    auto record = parsePairingConfig(readFile(home / ".config/Wickerlane/pairing.json")).value();
    return decodeBase64(record.PairingKeyB64).value();
  }
  // home is the program's HOME. bin is its entire PATH, so only the scripts written there can be
  // run.
  TempDir home, bin;
};

TEST_F(LocalSource, APostedEnvelopeIsOnTheClipboardBeforeTheReply) {
  // Fails at once when the fixed port is taken. The held-port test below shows the program then
  // serves on another port, and every request here would miss it.
  ASSERT_TRUE(test::waitUntilPortFree(47892)) << "port 47892 is held by another process";
  ChildProcess program(WICKERLANE_BINARY, env());
  // Reads past the five start lines before talking to the port. The later count of 7 lines
  // includes these five.
  program.readLines(5);
  ASSERT_TRUE(test::waitForPort(47892));
  // The text has an embedded newline and non-ASCII bytes. This checks that the clipboard file and
  // the console line carry it byte for byte.
  const std::string text = "hello from the phone\n\xc3\xa9";
  // sealEnvelopes returns one sealed envelope per item. Element 0 is the only one here, with id
  // "local-1".
  const std::string envelope = test::sealEnvelopes(pairingKey(), {{"local-1", "text", text}})[0];
  writeFile(home / "envelope.json", envelope);

  // curl -d @file posts the file's content as the body. -s keeps progress output out of the
  // captured reply.
  const std::string reply = runCapturing({"/usr/bin/curl", "-s", "-d", std::string("@") + (home / "envelope.json").string(),
                                          "http://127.0.0.1:47892/handoff"});
  EXPECT_EQ(reply, R"({"ok":true})");
  // The xclip script takes 0.2 s to write, so this holds only if the program waited for the
  // clipboard program before answering.
  EXPECT_EQ(readFile(home / "clipboard"), text);  // written before the reply came
  // The text holds one newline, so its single log line spans two output lines: 5 start lines + 2 =
  // 7.
  EXPECT_NE(program.readLines(7).find("[LOCAL] text copied to clipboard: " + text + "\n"), std::string::npos);

  // The same envelope again: answered the same, delivered once.
  EXPECT_EQ(runCapturing({"/usr/bin/curl", "-s", "-d", std::string("@") + (home / "envelope.json").string(),
                          "http://127.0.0.1:47892/handoff"}),
            R"({"ok":true})");
  // The page is served to the loopback browser.
  EXPECT_NE(runCapturing({"/usr/bin/curl", "-s", "http://127.0.0.1:47892/"}).find("Pair Your Android Phone"),
            std::string::npos);
  // Stopping first lets all output be collected before the lines are counted.
  program.stop();
  // Still exactly 7 lines. The second delivery and the page request printed nothing, so a
  // duplicate delivery would show up here as extra lines.
  EXPECT_EQ(std::count(program.output().begin(), program.output().end(), '\n'), 7);
}

// Each case makes the clipboard copy fail in a different way. Each then checks what the console
// says for one text item and one otp item.
TEST_F(LocalSource, ACopyThatFailedIsReportedAsFailed) {
  const struct {
    const char* script;
    const char* what;
    const char* why;  // as the line says it
  } clipboards[] = {
      {"", "no clipboard program", "no clipboard program found: install xclip, xsel or wl-clipboard"},
      {"#!/bin/sh\n/bin/cat > /dev/null\nexit 1\n", "one that exits with status 1", "xclip exited with status 1"},
  };
  for (const auto& [script, what, why] : clipboards) {
    SCOPED_TRACE(what);
    // A new home per case makes the program write a new pairing record and key there. That file is
    // read back below.
    TempDir freshHome;
    // Drops the xclip the fixture wrote. std::filesystem::remove returns false without throwing
    // when the file is already gone.
    std::filesystem::remove(bin / "xclip");
    // An empty script leaves no xclip anywhere on PATH. This is the "no clipboard program" case.
    if (*script) {
      writeFile(bin / "xclip", script);
      ::chmod((bin / "xclip").c_str(), 0755);
    }
    ChildProcess program(WICKERLANE_BINARY, {{"HOME", freshHome.path().string()}, {"PATH", bin.path().string()}});
    program.readLines(5);
    ASSERT_TRUE(test::waitForPort(47892));
    const auto record = parsePairingConfig(readFile(freshHome / ".config/Wickerlane/pairing.json")).value();
    const auto sealed = test::sealEnvelopes(decodeBase64(record.PairingKeyB64).value(),
                                               {{"t", "text", "take it from here"}, {"o", "otp", "493811"}});
    for (const auto& envelope : sealed) {
      writeFile(freshHome / "envelope.json", envelope);
      EXPECT_EQ(runCapturing({"/usr/bin/curl", "-s", "-d", std::string("@") + (freshHome / "envelope.json").string(),
                              "http://127.0.0.1:47892/handoff"}),
                R"({"ok":true})");
    }
    // 5 start lines, plus one failure line for the text item and one for the otp item.
    const std::string out = program.readLines(7);
    // The console alone says why.
    EXPECT_NE(out.find("[LOCAL] text could not be copied to clipboard (" + std::string(why) + "): take it from here\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[LOCAL] otp could not be copied to clipboard (" + std::string(why) + ")\n"), std::string::npos)
        << out;
    // The otp value must never reach the console, not even in its failure line. The text item's
    // content does appear.
    EXPECT_EQ(out.find("493811"), std::string::npos);
    program.stop();
    // The next case starts a new program on the same port, so wait until this one has released it.
    ASSERT_TRUE(test::waitUntilPortFree(47892));
  }
}

// Runs `argv` as the unprivileged account "nobody", as another user of the
// computer would.
std::vector<std::string> asNobody(std::vector<std::string> argv) {
  // setpriv sets the real and effective user and group to nobody/nogroup and drops supplementary
  // groups before running the rest of argv. This needs root.
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  return argv;
}

TEST_F(LocalSource, ThePageIsServedOnlyToTheAccountThatRunsIt) {
  // Skipped without root, since setpriv cannot change identity otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  ChildProcess program(WICKERLANE_BINARY, env());
  program.readLines(5);
  ASSERT_TRUE(test::waitForPort(47892));
  // Both the IPv4 and the IPv6 loopback address are checked. An account check that held on only
  // one of them fails here.
  for (const char* page : {"http://127.0.0.1:47892/", "http://[::1]:47892/"}) {
    SCOPED_TRACE(page);
    // -o /dev/null discards the body and -w prints only the status code, so the whole output is
    // "200".
    EXPECT_EQ(runCapturing({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", page}), "200");
    // Here the body is kept and " %{http_code}" appends a space and the status. The expected
    // output is the refusal text followed by " 403".
    EXPECT_EQ(runCapturing(asNobody({"/usr/bin/curl", "-s", "-w", " %{http_code}", page})),
              "This page is shown only to the account that runs Wickerlane.\n 403");
  }
  // The hand-off stays open to every peer: the key decides there.
  const std::string envelope = test::sealEnvelopes(pairingKey(), {{"any-1", "text", "from anyone with the key"}})[0];
  // Written by the test as root. The two chmod calls make the home traversable and the file
  // readable, so curl running as nobody can read it.
  writeFile(home / "envelope.json", envelope);
  ::chmod(home.path().c_str(), 0755);
  ::chmod((home / "envelope.json").c_str(), 0644);
  EXPECT_EQ(runCapturing(asNobody({"/usr/bin/curl", "-s", "-d", "@" + (home / "envelope.json").string(),
                                   "http://127.0.0.1:47892/handoff"})),
            R"({"ok":true})");
  // The clipboard file shows the item from another account's request was still delivered.
  EXPECT_EQ(readFile(home / "clipboard"), "from anyone with the key");
}

TEST_F(LocalSource, APortHeldByAnotherProgramIsNeverThePageOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  ASSERT_TRUE(test::waitUntilPortFree(47892)) << "port 47892 is held by another process";
  // Another account's program holds the port (its own Wickerlane, say).
  ChildProcess holder("/usr/bin/setpriv",
                      {{"PATH", "/usr/bin:/bin"}},
                      "",
                      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                       "import socket,sys,time\n"
                       "s=socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('::',47892)); s.listen()\n"
                       "print('up', flush=True); time.sleep(60)"});
  // Waiting for "up" guarantees the port is held before the program starts.
  ASSERT_NE(holder.readLines(1).find("up"), std::string::npos);
  // The xdg-open script appends each URL it is given as a line to home/opened. This records what
  // the program asked the browser to open.
  writeFile(bin / "xdg-open", std::string("#!/bin/sh\necho \"$1\" >> '") + (home / "opened").string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  ChildProcess program(WICKERLANE_BINARY, env());
  // Six lines: one more than the usual start output, for the port message checked below.
  const std::string out = program.readLines(6);
  const auto at = out.find(" Pairing QR Page: http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string page = out.substr(at + 18, out.find('\n', at) - at - 18);
  EXPECT_NE(page, "http://127.0.0.1:47892") << out;
  EXPECT_NE(out.find("Port 47892 is in use by another program (of the account nobody): nothing from the phone "
                     "arrives over the local network until it is free. Wickerlane tries it again every 30 seconds.\n"),
            std::string::npos)
      << out;
  // Polls up to 100 times 20 ms, i.e. 2 seconds, because the browser may be launched after the
  // lines are printed.
  for (int i = 0; i < 100 && !std::filesystem::exists(home / "opened"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one URL was opened: the program's own fallback page, not the port held by nobody.
  EXPECT_EQ(readFile(home / "opened"), page + "\n");  // never the other program's page
  // Its own page, to this account alone, and no hand-off there.
  EXPECT_NE(runCapturing({"/usr/bin/curl", "-s", page + "/"}).find("Pair Your Android Phone"), std::string::npos);
  // The fallback page keeps the same account check: another account gets 403.
  EXPECT_EQ(runCapturing(asNobody({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", page + "/"})), "403");
  // The fallback port serves no hand-off: a POST there gets 404.
  EXPECT_EQ(runCapturing({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-d", "{}", page + "/handoff"}),
            "404");
  // A second start opens the page that is served now.
  ChildProcess second(WICKERLANE_BINARY, env());
  // The second instance finds the first, prints the URL it currently serves, and is expected to
  // exit with status 0 within 10 seconds.
  EXPECT_EQ(second.readLines(1), "Wickerlane is already running; its pairing page: " + page + "\n");
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 0);
}

// True when a TCP connection to [::1]:port is taken.
bool acceptsOverIPv6(std::uint16_t port) {
  // A new IPv6 stream socket per call, closed before returning. When the socket cannot be created,
  // the result is false.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  // The && short-circuit keeps connect from being called with an invalid descriptor.
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

TEST_F(LocalSource, WithoutIPv6InTheSystemItServesOverIPv4) {
  ASSERT_TRUE(test::waitUntilPortFree(47892)) << "port 47892 is held by another process";
  auto vars = env();
  // Preloads the library named by WICKERLANE_NO_IPV6_SHIM into the program. The IPv6 check below
  // confirms the program ends up without an IPv6 listener.
  vars["LD_PRELOAD"] = WICKERLANE_NO_IPV6_SHIM;
  // (Under AddressSanitizer its runtime is then not the first library.)
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appends to any existing ASAN_OPTIONS instead of replacing them. When none are set, the value
  // starts with ':' and the first option is empty.
  vars["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  ChildProcess program(WICKERLANE_BINARY, vars);
  program.readLines(5);
  ASSERT_TRUE(test::waitForPort(47892));
  const std::string envelope = test::sealEnvelopes(pairingKey(), {{"v4-1", "text", "over IPv4"}})[0];
  EXPECT_EQ(test::postHandoff(envelope), R"({"ok":true})");
  EXPECT_EQ(readFile(home / "clipboard"), "over IPv4");
  // With only the IPv4 socket listening, a connection to [::1] is refused.
  EXPECT_FALSE(acceptsOverIPv6(47892));  // the IPv4 socket, not the dual-stack one
  program.stop();
  ASSERT_TRUE(test::waitUntilPortFree(47892));

  // With IPv6, the one socket takes both.
  ChildProcess both(WICKERLANE_BINARY, env());
  both.readLines(5);
  ASSERT_TRUE(test::waitForPort(47892));
  EXPECT_TRUE(acceptsOverIPv6(47892));
}

}  // namespace
}  // namespace wickerlane
