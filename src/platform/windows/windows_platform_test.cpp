// The Windows layer itself, under wine: UTF-8 at the edges, whole-file
// replacement, the program search and the child launcher, sockets.
#include <winsock2.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/test_support.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/tcp.h"
#include "platform/windows/wide.h"

namespace wickerlane::platform {
namespace {

using test::fakeEnvironment;
using test::readFile;
using test::TempDir;

// A name that mixes ASCII with multi-byte UTF-8 sequences, used to check that text passes through
// UTF-16 and back unchanged.
const std::string kNonAscii = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x99 \xf0\x9f\x98\x80";

TEST(WindowsFiles, KeepUtf8NamesAndReplaceWholeFiles) {
  TempDir dir;
  // The folder name goes through the UTF-8 path conversion, so a wrong conversion would show up in
  // the file name checked below.
  const auto folder = dir.path() / pathFromUtf8(kNonAscii) / "Wickerlane";
  ASSERT_TRUE(makeFolders(folder, 0755));
  // Creating folders that already exist must succeed.
  ASSERT_TRUE(makeFolders(folder, 0755));  // again: no failure
  const auto file = folder / pathFromUtf8("it's " + kNonAscii + ".png");
  ASSERT_TRUE(replaceFile(file, "first", {}));
  // The second write replaces the first whole, with a larger body and the durable option, so the
  // contents read back can only come from it.
  ASSERT_TRUE(replaceFile(file, std::string(100000, 'x'), {.durable = true}));
  EXPECT_EQ(readWholeFile(file, 1 << 20).value(), std::string(100000, 'x'));
  EXPECT_EQ(utf8FromPath(file.filename()), "it's " + kNonAscii + ".png");
  // Only the file itself is left: no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  // Reading a folder as a file fails.
  EXPECT_FALSE(readWholeFile(folder, 1 << 20));
  EXPECT_FALSE(readWholeFile(file, 10));  // over its limit
  // A folder cannot be made below a file.
  EXPECT_FALSE(makeFolders(file / "below", 0755));
}

TEST(WindowsMachine, FoldersFromAppDataAndUserProfile) {
  EXPECT_EQ(appDataFolder(fakeEnvironment({{"APPDATA", "C:\\Users\\J\xc3\xb6rg\\AppData\\Roaming"}})).wstring(),
            L"C:\\Users\\J\u00f6rg\\AppData\\Roaming");
  // An empty APPDATA counts as absent and gives an empty path, not a relative one.
  EXPECT_EQ(appDataFolder(fakeEnvironment({{"APPDATA", ""}})), std::filesystem::path());
  EXPECT_EQ(downloadFolder(fakeEnvironment({{"USERPROFILE", "C:\\Users\\J\xc3\xb6rg"}})).wstring(),
            L"C:\\Users\\J\u00f6rg\\Downloads\\Wickerlane");
  // With no USERPROFILE, the download folder is the relative Downloads\Wickerlane.
  EXPECT_EQ(downloadFolder(fakeEnvironment({})).wstring(), L"Downloads\\Wickerlane");
  // What --help and the page call them: the pictures as users know them,
  // the pairing record where it really is.
  const auto env = fakeEnvironment({{"USERPROFILE", "C:\\Users\\J"}, {"APPDATA", "C:\\Users\\J\\AppData\\Roaming"}});
  EXPECT_EQ(folderForPeople(downloadFolder(env), env), "Downloads\\Wickerlane");
  EXPECT_EQ(folderForPeople(appDataFolder(env) / "Wickerlane" / "pairing.json", env),
            "C:\\Users\\J\\AppData\\Roaming\\Wickerlane\\pairing.json");
  const auto name = hostName();
  ASSERT_TRUE(name);
  // The host name must come back short, with no domain part after a dot.
  EXPECT_EQ(name->find('.'), std::string::npos);
}

TEST(WindowsEnvironment, GivesUtf8Values) {
  SetEnvironmentVariableW(L"WICKERLANE_TEST_VALUE", widen(kNonAscii).c_str());
  // An empty value must read back as an empty string, distinct from an unset variable, which gives
  // nullopt.
  SetEnvironmentVariableW(L"WICKERLANE_TEST_EMPTY", L"");
  const auto env = processEnvironment();
  EXPECT_EQ(env("WICKERLANE_TEST_VALUE"), kNonAscii);
  EXPECT_EQ(env("WICKERLANE_TEST_EMPTY"), "");
  EXPECT_EQ(env("WICKERLANE_TEST_UNSET"), std::nullopt);
}

TEST(WindowsChildren, FoundOnlyOnAbsolutePathEntriesAndGivenEachArgumentWhole) {
  TempDir dir;
  const auto home = std::filesystem::current_path();
  const std::filesystem::path stubs = WICKERLANE_STUB_DIR;
  // A program in the working folder is never found, even with "." on PATH.
  std::filesystem::current_path(stubs);
  // Both "." and "relative" are relative entries, so nothing is found even though the working
  // folder holds the stub.
  EXPECT_EQ(findProgram("powershell", fakeEnvironment({{"PATH", ".;relative"}})), std::nullopt);
  // PATHEXT lists .BAT first, but batch files are never candidates, so the .exe stub is found.
  const auto found = findProgram("powershell", fakeEnvironment({{"PATH", utf8FromPath(std::filesystem::absolute(stubs))}, {"PATHEXT", ".BAT;.EXE"}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "powershell.exe");

  // The test reads back what the stub records in this folder as numbered files, one set per run.
  SetEnvironmentVariableW(L"WICKERLANE_STUB_RECORD", dir.path().c_str());
  // Each argument tests the quoting: an empty one, embedded quotes with a trailing backslash,
  // backslashes before a quote, non-ASCII text, and a tab.
  const std::vector<std::string> args = {"-Command", "", "a \"b\" c\\", "\\\\\"", kNonAscii, "tab\there"};
  // The input holds a CR LF and a null byte, and the explicit length of 9 keeps the null and the
  // space after it in the string.
  const std::string input = std::string("bytes\r\n\0 ", 9) + kNonAscii;
  ASSERT_TRUE(makeChildLauncher()->run({*found, args, std::string_view(input)}));
  std::string expected;
  // The stub records each argument it received followed by a null byte, so each argument must come
  // back whole and in order.
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(readFile(dir / "1.args"), expected);
  EXPECT_EQ(readFile(dir / "1.stdin"), input);
  ASSERT_TRUE(makeChildLauncher()->run({*found, {}, {}}));
  EXPECT_EQ(readFile(dir / "2.stdin"), "");  // the null device
  std::filesystem::current_path(home);
}

TEST(WindowsChildren, OneThatNeverEndsIsEndedAtTheLimitEvenUnreadInput) {
  TempDir dir;
  const auto found = findProgram("powershell", fakeEnvironment({{"PATH", utf8FromPath(std::filesystem::absolute(
                                                                              WICKERLANE_STUB_DIR))}}));
  ASSERT_TRUE(found);
  SetEnvironmentVariableW(L"WICKERLANE_STUB_RECORD", dir.path().c_str());
  SetEnvironmentVariableW(L"WICKERLANE_STUB_HANG", L"1");
  // 4 MiB that the hung stub never reads: writing it must not keep the launcher blocked past its
  // 300 ms limit.
  const std::string big(4 << 20, 'h');  // far beyond the pipe's buffer
  const auto launcher = makeChildLauncher(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  const auto hung = launcher->run({*found, {"-Command", "x"}, std::string_view(big)});
  // The five-second bound shows that the limit ended the child rather than waiting for it to read
  // its input.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ErrorKind::timedOut);
  EXPECT_EQ(hung.error().message, "powershell.exe did not end within 300 ms and was stopped");
  // Passing nullptr deletes the variable, so the next run does not hang.
  SetEnvironmentVariableW(L"WICKERLANE_STUB_HANG", nullptr);
  // After the timeout, the same launcher runs the next child normally, and 1.stdin holds that
  // child's input.
  EXPECT_TRUE(launcher->run({*found, {"-Command", "x"}, std::string_view("next")}));
  EXPECT_EQ(readFile(dir / "1.stdin"), "next");
}

TEST(WindowsSockets, ServeLoopbackAndWakeABlockedRead) {
  // Port 0 lets the system pick a free port, which is read back with port().
  auto listener = TcpListener::listenOnLoopback(0);
  ASSERT_TRUE(listener);
  std::thread client([port = listener->port()] {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::send(s, "ping", 4, 0);
    // The client stays connected for three seconds, longer than the two-second bound below, so the
    // last read can only be ended by the shutdown, not by the client closing.
    Sleep(3000);
    ::closesocket(s);
  });
  auto connection = listener->accept();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->ends().peer.address.isLoopback());
  // Peer addresses are held as 16-byte IPv6 addresses, and an IPv4 peer in its mapped form puts
  // its first byte at index 12.
  EXPECT_EQ(connection->ends().peer.address.bytes[12], 127);  // IPv4 as its mapped form
  char buffer[16];
  const auto first = connection->readSome(buffer, sizeof buffer, std::chrono::seconds(5));
  EXPECT_EQ(std::string(buffer, first.bytes), "ping");
  const auto idle = connection->readSome(buffer, sizeof buffer, std::chrono::milliseconds(100));
  // With nothing more sent, a 100 ms read must report a timeout, not an end or a failure.
  EXPECT_TRUE(idle.timedOut) << idle.bytes << " " << idle.failed << " " << WSAGetLastError();
  // A read blocked for longer than the client stays is woken from another task.
  const auto start = std::chrono::steady_clock::now();
  std::thread waker([h = connection->handle()] {
    Sleep(200);
    // Shutting the socket down from another thread wakes the blocked read with zero bytes, long
    // before its 30-second limit.
    TcpConnection::shutdownHandle(h);
  });
  const auto woken = connection->readSome(buffer, sizeof buffer, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(woken.bytes, 0u);
  waker.join();
  client.join();
  // A port that is taken cannot be listened on a second time.
  EXPECT_FALSE(TcpListener::listenOnLoopback(listener->port()));
}

}  // namespace
}  // namespace wickerlane::platform
