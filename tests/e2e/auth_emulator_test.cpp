// The relay's sign-in against the real identity service's code: the Auth
// emulator of the Firebase tools (tests/emulator, installed by
// scripts/install-deps), with the database from the stand-in, which takes the
// emulator's tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tests/firebase_standin.h"
#include "tests/raw_http.h"
#include "common/base64.h"
#include "pairing/pairing_record.h"
#include "relay/curl_transport.h"
#include "relay/relay_loop.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::readFile;
using test::runCapturing;
using test::TempDir;
using test::writeFile;

// Must match the auth port written into firebase.json below, since host(), waitForPort and every
// URL here use this constant rather than that file.
constexpr std::uint16_t kAuthPort = 9099;
// Used both to start the emulator and in the accounts query path, so the two always name the same
// project.
constexpr const char* kProject = "demo-wickerlane";

// `firebase emulators:start --only auth`, offline, in a folder and a home of
// its own; stopped with SIGTERM, as the tools expect.
class AuthEmulator {
 public:
  // When the tools are missing, the early return leaves process_ null, so installed() is false and
  // SetUp skips the test instead of failing it.
  AuthEmulator() {
    const auto firebase = std::filesystem::path(WICKERLANE_SOURCE_DIR) / "tests/emulator/node_modules/.bin/firebase";
    if (!std::filesystem::exists(firebase)) return;
    writeFile(dir / "firebase.json",
              R"({"emulators": {"auth": {"host": "127.0.0.1", "port": 9099},
                                "hub": {"host": "127.0.0.1", "port": 4400},
                                "logging": {"host": "127.0.0.1", "port": 4500},
                                "ui": {"enabled": false}}})");
    std::filesystem::create_directories(dir / "home");
    const auto started = std::chrono::steady_clock::now();
    process_ = std::make_unique<ChildProcess>(
        firebase.string(), std::map<std::string, std::string>{{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}},
        dir.path().string(), std::vector<std::string>{"emulators:start", "--only", "auth", "--project", kProject});
    // Waits up to 60 s for the port, then polls HTTP up to 600 times at 100 ms (about 60 s more);
    // the wait stops at the first answer.
    ready_ = test::waitForPort(kAuthPort, std::chrono::seconds(60));
    // A port that takes a connection is not yet the emulator: the Firebase
    // tools first listen on it a moment to see that it is free. Ready once
    // it answers HTTP.
    for (int i = 0; ready_ && i < 600 && !answersHttp(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ready_ = ready_ && answersHttp();
    startup_ = std::chrono::steady_clock::now() - started;
  }
  ~AuthEmulator() {
    // Nothing to stop when the tools were missing or the spawn gave no pid; after SIGTERM it waits
    // at most 10 s for the tools to exit.
    if (!process_ || process_->pid() <= 0) return;
    ::kill(process_->pid(), SIGTERM);
    (void)process_->wait(std::chrono::seconds(10));
  }
  bool answersHttp() const {
    // curl prints 000 as the status when no HTTP reply came, so any status at all, even an error
    // one, counts as answering; "; true" keeps the shell's exit status zero whatever curl does.
    return runCapturing({"/bin/sh", "-c",
                         "/usr/bin/curl -s -o /dev/null -w %{http_code} --max-time 5 http://" + host() + "/; true"}) !=
           "000";
  }
  bool installed() const { return process_ != nullptr; }
  bool ready() const { return ready_; }
  std::chrono::steady_clock::duration startup() const { return startup_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(kAuthPort); }
  std::string identityUrl() const { return "http://" + host() + "/identitytoolkit.googleapis.com"; }
  // Collects what the emulator printed, for the message when it never became ready.
  std::string output() { return process_->readLines(1'000'000, std::chrono::milliseconds(50)); }

  // The accounts the emulator holds, through its administrator's query.
  boost::json::array accounts() const {
    // With no accounts the answer has no "userInfo", which yields an empty array, so callers can
    // test size() against 0 or 1.
    const std::string answer = runCapturing(
        {"/usr/bin/curl", "-s", "-H", "Authorization: Bearer owner", "-H", "Content-Type: application/json", "-d", "{}",
         identityUrl() + "/v1/projects/" + kProject + "/accounts:query"});
    const auto parsed = boost::json::parse(answer).as_object();
    return parsed.contains("userInfo") ? parsed.at("userInfo").as_array() : boost::json::array{};
  }

 private:
  TempDir dir;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
  std::chrono::steady_clock::duration startup_{};
};

// The payload of a JWT, decoded.
boost::json::object jwtPayload(std::string_view token) {
  // Takes the middle of the three dot-separated parts, maps base64url's '-' and '_' to '+' and
  // '/', and pads to a multiple of four: a 22-character part gets "==" to make 24.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  // A token without two dots, or a part that does not decode, gives an empty object, so the claim
  // comparisons fail instead of throwing.
  if (first == std::string_view::npos || second == std::string_view::npos) return {};
  std::string part(token.substr(first + 1, second - first - 1));
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4) part += '=';
  const auto bytes = decodeBase64(part);
  if (!bytes) return {};
  return boost::json::parse(std::string(bytes->begin(), bytes->end())).as_object();
}

class AuthEmulatorRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when the tools are absent, but fails, showing their output, when they started and
    // never answered.
    if (!emulator.installed()) GTEST_SKIP() << "the Firebase tools are not installed (scripts/install-deps)";
    ASSERT_TRUE(emulator.ready()) << emulator.output();
    std::cout << "Auth emulator answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(emulator.startup()).count() << " ms\n";
  }
  AuthEmulator emulator;
  test::FirebaseStandIn standIn;
};

TEST_F(AuthEmulatorRoad, TheProgramSignsInThereAndMakesAWholeRelayPass) {
  TempDir home, bin;
  // The fake xclip appends whatever it is given to a file, so the copied text can be read back;
  // PATH holds only this folder, so the program finds no other.
  writeFile(bin / "xclip", "#!/bin/sh\n/bin/cat >> '" + (home / "clipboard").string() + "'\n");
  ::chmod((bin / "xclip").c_str(), 0755);
  const Bytes key = test::testKey(7);
  writeFile(home / ".config/Wickerlane/pairing.json",
            pairingFileText({1, "pair-emu", "mac-emu", "Desk", encodeBase64(key), standIn.url(), "WEB-KEY"}));
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Stamped with the current time so the relay treats the entry as fresh.
  standIn.addEntry("emu-1", test::sealEnvelopes(key, {{"emu-1", "text", "signed in for real", "", "", nowMs}})[0]);

  ChildProcess program(WICKERLANE_BINARY, {{"HOME", home.path().string()},
                                           {"PATH", bin.path().string()},
                                           {"FIREBASE_AUTH_EMULATOR_HOST", emulator.host()}});
  // Waits for up to six lines or 20 s, whichever comes first.
  const std::string output = program.readLines(6, std::chrono::seconds(20));
  EXPECT_NE(output.find("[RELAY] text copied to clipboard: signed in for real\n"), std::string::npos) << output;
  // Polls for up to 200 × 50 ms = 10 s for the relay's DELETE to empty the inbox.
  for (int i = 0; i < 200 && !standIn.inbox().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(standIn.inbox().empty());
  program.stop();

  // One anonymous account at the emulator, and it is the member written.
  const auto accounts = emulator.accounts();
  // One account proves the program signed in once, and its localId must be the member id written
  // and the user_id inside the token.
  ASSERT_EQ(accounts.size(), 1u);
  const std::string uid(accounts[0].as_object().at("localId").as_string());
  const auto log = standIn.log();
  ASSERT_GE(log.size(), 3u);
  auto entry = [&](std::size_t i) -> const boost::json::object& { return log[i].as_object(); };
  EXPECT_EQ(entry(0).at("method").as_string(), "PUT");
  EXPECT_EQ(entry(0).at("path").as_string(), "/pairs/pair-emu/members/" + uid + ".json");
  const std::string query(entry(0).at("query").as_string());
  // The ID token travels as the auth query parameter; substr(5) drops "auth=".
  ASSERT_TRUE(query.starts_with("auth="));
  EXPECT_EQ(jwtPayload(query.substr(5))["user_id"], boost::json::value(uid));
  EXPECT_EQ(entry(1).at("method").as_string(), "GET");
  EXPECT_EQ(entry(1).at("path").as_string(), "/pairs/pair-emu/inbox/mac.json");
  // The read reuses the same token the member write carried.
  EXPECT_EQ(entry(1).at("query").as_string(), query);
  EXPECT_EQ(entry(2).at("method").as_string(), "DELETE");
  EXPECT_EQ(entry(2).at("path").as_string(), "/pairs/pair-emu/inbox/mac/emu-1.json");
  EXPECT_EQ(readFile(home / "clipboard"), "signed in for real");
}

TEST_F(AuthEmulatorRoad, WithoutAKeyTheSignInIsRefusedAndNoMemberIsWritten) {
  // An empty key makes the emulator refuse the sign-in with HTTP 403, reported as this error
  // message.
  auto transport = makeCurlTransport(test::fakeEnvironment({}));
  RelayRequests requests(*transport, emulator.identityUrl());
  auto refused = requests.signInAnonymously("");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "firebase auth status 403");

  std::vector<std::string> events;
  // A clock frozen at zero whose waits are only recorded, so a refused sign-in shows as a single
  // 5000 ms wait and no envelope id.
  RelayClock clock{[] { return std::int64_t{0}; },
                   [&](std::chrono::milliseconds d) { events.push_back("wait " + std::to_string(d.count())); }};
  runRelayPass(requests, {1, "pair-emu", "mac-emu", "Desk", "", standIn.url(), ""},
               [&](std::string_view, WireEnvelope e) { events.push_back(e.ID); }, clock);
  EXPECT_EQ(events, std::vector<std::string>{"wait 5000"});
  // An empty log means the pass made no database request after the refused sign-in.
  EXPECT_TRUE(standIn.log().empty());
  EXPECT_TRUE(emulator.accounts().empty());

  // With a key: a session whose token is the emulator's JWT for its account.
  const auto session = requests.signInAnonymously("WEB-KEY").value();
  EXPECT_EQ(jwtPayload(session.idToken)["sub"], boost::json::value(session.localId));
  ASSERT_EQ(emulator.accounts().size(), 1u);
}

}  // namespace
}  // namespace wickerlane
