/*
 * Drives Admission through a table whose clock and cutter belong to the test, so each rule is
 * checked by one arrival's verdict and by the cutter calls it caused. Connections already served
 * are Holder rows that serveHolders seats with a backdated clock and reported bytes, so each one's
 * age, rate and time to end are known numbers when the newcomer comes. Other tests cover counted
 * hosts, body budget, hand-over of parked connections, the parked bound and stopping.
 */
#include "localserver/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace wickerlane {
namespace {

using platform::PeerAddress;
using Verdict = Admission::Verdict;
using Budget = Admission::Budget;

// "10.0.0.1", "fd00::2", "fe80::1": the address's bytes.
PeerAddress address(std::string_view text) {
  PeerAddress a;
  // IPv4 text is read as four numbers, each followed by one separator character that is skipped.
  if (text.find(':') == std::string_view::npos) {
    std::uint8_t v4[4] = {};
    std::istringstream in{std::string(text)};
    for (auto& b : v4) {
      int n = 0;
      char dot = 0;
      in >> n >> dot;
      b = static_cast<std::uint8_t>(n);
    }
    return PeerAddress::fromIPv4(v4);
  }
  auto groups = [](std::string_view part) {
    std::vector<std::uint16_t> out;
    while (!part.empty()) {
      const auto colon = part.find(':');
      out.push_back(static_cast<std::uint16_t>(std::stoul(std::string(part.substr(0, colon)), nullptr, 16)));
      part = colon == std::string_view::npos ? std::string_view() : part.substr(colon + 1);
    }
    return out;
  };
  // Groups before and after "::" are parsed apart, and zero groups fill the gap to make eight:
  // "::1" becomes seven zeros then 1, and "2001:db8:1:2::" becomes four groups then four zeros.
  const auto gap = text.find("::");
  std::vector<std::uint16_t> head = groups(text.substr(0, gap)), tail;
  if (gap != std::string_view::npos) tail = groups(text.substr(gap + 2));
  head.resize(8 - tail.size());
  head.insert(head.end(), tail.begin(), tail.end());
  // Each 16-bit group is written high byte first.
  for (std::size_t i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  return a;
}

TEST(CountedHosts, IPv4WholeIPv6ByItsNetworkButANeighbourWhole) {
  struct Case {
    const char* peer;
    const char* local;
    const char* counted;
  } const cases[] = {
      {"192.168.1.20", "192.168.1.2", "192.168.1.20"},
      {"2001:db8:1:2::99", "fd00::1", "2001:db8:1:2::"},  // another network: its /64
      {"fd00::99", "fd00::1", "fd00::99"},                // on the program's own /64: a neighbour
      {"fe80::99", "fe80::1", "fe80::99"},                // link-local
      {"fe80::99", "fd00::1", "fe80::99"},
      {"::1", "::1", "::1"},
  };
  // The expected values show the rule: a peer outside the local /64 that is not link-local counts
  // as its /64 with the low 64 bits zero, while IPv4, link-local and same-/64 peers count whole.
  for (const auto& c : cases) {
    EXPECT_EQ(countedHost(address(c.peer), address(c.local)), address(c.counted)) << c.peer << " to " << c.local;
  }
}

constexpr std::uint64_t kMiB = 1 << 20;

// An admission on a clock of the test's own, whose cutter writes down what
// it was asked to do.
class AdmissionTable {
 public:
  // The cutter only records one line per close or stopReading call, and requestPending answers
  // from pending_, so a test chooses which idle connections count as having a request.
  explicit AdmissionTable(ServerLimits limits)
      : admission_(limits, [this] { return now_; },
                   {[this](std::uintptr_t t) { cuts_.push_back("close " + std::to_string(t)); },
                    [this](std::uintptr_t t) { cuts_.push_back("stop reading " + std::to_string(t)); },
                    [this](std::uintptr_t t) { return pending_.count(t) > 0; }}) {}

  // A connection from `peer` (to `local`), known by `token`; its slot when
  // it is served.
  std::optional<std::size_t> arrive(std::uintptr_t token, const char* peer, bool own = false,
                                    const char* local = "10.0.0.100") {
    Arrival a;
    a.peer = address(peer);
    a.local = address(local);
    a.ownLoopback = own;
    a.token = token;
    auto arrived = admission_.arrive(a, std::make_unique<Admission::Parcel>());
    lastVerdict_ = arrived.verdict;
    // Only a served arrival records a slot, so slotOf throws for a parked or refused token.
    if (!arrived.ticket) return std::nullopt;
    slots_[token] = arrived.ticket->slot;
    return arrived.ticket->slot;
  }
  std::size_t slotOf(std::uintptr_t token) { return slots_.at(token); }
  void advance(std::chrono::milliseconds d) { now_ += d; }
  std::vector<std::string> takeCuts() { return std::exchange(cuts_, {}); }

  // Starts far from the clock's epoch so that serveHolders can set it back by each holder's age.
  ServerClock::time_point now_ = ServerClock::time_point(std::chrono::hours(1000));
  std::vector<std::string> cuts_;
  std::set<std::uintptr_t> pending_;
  std::map<std::uintptr_t, std::size_t> slots_;
  Verdict lastVerdict_ = Verdict::Refused;
  // Declared last, so the fields its callbacks use are built before it and outlive it.
  Admission admission_;
};

ServerLimits smallLimits() {
  ServerLimits limits;
  // With one of four slots kept for the own loopback peer, network peers fit only while fewer than
  // three are served (3 + 1 is not below 4), so three network holders leave a network newcomer
  // parked.
  limits.maxConnections = 4;
  limits.loopbackSlots = 1;
  limits.maxConnectionsPerPeer = 2;
  limits.bodyBudgetBytes = 100 * kMiB;
  limits.bodyBudgetPerHostBytes = 64 * kMiB;
  return limits;  // finishWithin 10 s, judged after 2 s over 10 s windows
}

// One connection already served, as the newcomer finds it.
struct Holder {
  const char* peer;
  Stage stage;
  int heldSeconds = 60;
  std::uint64_t expected = 0;  // of a body or reply
  std::uint64_t bytesPerSecond = 0;
  bool own = false;
  bool pending = false;  // an idle one whose next request has come
  int stalledSeconds = 0;  // its bytes moved until this long ago
};

// Serves the holders (tokens 1, 2, ...), oldest first, then brings the
// clock to now and tells each one's bytes.
void serveHolders(AdmissionTable& t, const std::vector<Holder>& holders) {
  int oldest = 0;
  for (const Holder& h : holders) oldest = std::max(oldest, h.heldSeconds);
  const auto now = t.now_ + std::chrono::seconds(oldest);
  std::vector<std::size_t> order(holders.size());
  for (std::size_t i = 0; i < holders.size(); ++i) order[i] = i;
  // Seating oldest first keeps the clock moving forward; seating order decides slot numbers, while
  // row i keeps token i + 1.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return holders[a].heldSeconds > holders[b].heldSeconds; });
  for (const std::size_t i : order) {
    const Holder& h = holders[i];
    // Backdating makes the stage's since, and movingSince for a body or reply, equal to now minus
    // heldSeconds.
    t.now_ = now - std::chrono::seconds(h.heldSeconds);
    const auto token = static_cast<std::uintptr_t>(i + 1);
    // The IPv6 peers in these tables all start with 'f' and are paired with local fd00::1.
    ASSERT_TRUE(t.arrive(token, h.peer, h.own, h.peer[0] == 'f' ? "fd00::1" : "10.0.0.100")) << h.peer;
    const std::size_t slot = t.slotOf(token);
    if (h.stage == Stage::Body || h.stage == Stage::Reply) {
      t.admission_.progressBegins(slot, h.stage, h.expected);
    } else if (h.stage != Stage::Idle) {
      t.admission_.stage(slot, h.stage);
    }
    if (h.pending) t.pending_.insert(token);
  }
  // All bytes come in one progress call at now minus stalledSeconds, which sets lastMoved there.
  // Example: 1 MiB/s held 20 s reports 20 MiB; 20 s passes the 10 s window, so the window starts
  // at progressBegins with 0 bytes and the rate reads 20 MiB / 20 s.
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const Holder& h = holders[i];
    t.now_ = now - std::chrono::seconds(h.stalledSeconds);
    if (h.bytesPerSecond > 0) {
      t.admission_.progress(t.slotOf(static_cast<std::uintptr_t>(i + 1)),
                            h.bytesPerSecond * static_cast<std::uint64_t>(h.heldSeconds - h.stalledSeconds));
    }
  }
  t.now_ = now;
}

TEST(AdmissionRules, ANewConnectionIsServedParkedOrRefusedAndRoomIsMadeFromWhatHoldsItLongest) {
  // Idle connections and heads past the one-second grace are cut before any body or reply, the
  // longest held first. A body or reply qualifies only when its time to end passes 10 s, the
  // longest to end first, and Handling is never cut.
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    // fd00::2 and fd00::3 share fd00::1's /64 and count whole, so a third connection is served;
    // the fd00:1:: peers count as one host that is already at two.
    const char* newcomer;
    // A full server with an own-loopback newcomer cuts from anyone: the idle loopback holder,
    // token 4, is the only one not being handled.
    bool newcomerOwn;
    // At its bound of two, the host's own idle connection is closed and the newcomer parked;
    // makeRoom then passes the newcomer by, as the closing connection still counts for its host.
    // Cutting for a host skips bodies, so a host holding a body and a handled request is refused.
    Verdict verdict;
    // Traces: the stalled reply moved 20'000 bytes and then nothing for 3 s, past the 2 s judging
    // time, so its time to end is infinite. In the let-finish case the body has 5 MiB left at 1
    // MiB/s and the reply 10'000 bytes at 10'000/s, which is 5 s and 1 s.
    std::vector<std::string> cuts;
  } const cases[] = {
      {"an idle connection makes room first",
       {{"10.0.0.1", Stage::Idle, 30},
        {"10.0.0.2", Stage::Body, 20, 64 * kMiB, 24 * 1024},
        {"10.0.0.3", Stage::Reply, 20, 60'000, 0}},
       "10.0.0.9", false, Verdict::Parked, {"close 1"}},
      {"then the upload that would take longest to end, whatever its rate",
       {{"10.0.0.1", Stage::Body, 20, 64 * kMiB, 1 * kMiB},    // 44 s to go
        {"10.0.0.2", Stage::Body, 20, 64 * kMiB, 24 * 1024},  // 45 minutes
        {"10.0.0.3", Stage::Reply, 20, 600'000, 16 * 1024}},  // 17 s
       "10.0.0.9", false, Verdict::Parked, {"stop reading 2"}},
      {"a reply nobody reads goes before an upload that moves",
       {{"10.0.0.1", Stage::Body, 20, 64 * kMiB, 100 * 1024},
        {"10.0.0.2", Stage::Reply, 20, 60'000, 0},
        {"10.0.0.3", Stage::Handling, 20}},
       "10.0.0.9", false, Verdict::Parked, {"close 2"}},
      {"a reply that moved at first and then stalled would never end",
       {{"10.0.0.1", Stage::Body, 20, 64 * kMiB, 100 * 1024},
        {"10.0.0.2", Stage::Reply, 5, 60'000, 10'000, false, false, 3},
        {"10.0.0.3", Stage::Handling, 20}},
       "10.0.0.9", false, Verdict::Parked, {"close 2"}},
      {"what will end within its time is let finish, and the newcomer waits",
       {{"10.0.0.1", Stage::Body, 3, 8 * kMiB, 1 * kMiB},  // 5 s to go
        {"10.0.0.2", Stage::Handling, 60},
        {"10.0.0.3", Stage::Reply, 3, 40'000, 10'000}},
       "10.0.0.9", false, Verdict::Parked, {}},
      {"too young to be judged",
       {{"10.0.0.1", Stage::Body, 1, 64 * kMiB, 1}, {"10.0.0.2", Stage::Handling}, {"10.0.0.3", Stage::Handling}},
       "10.0.0.9", false, Verdict::Parked, {}},
      {"a head trickling for more than a second goes",
       {{"10.0.0.1", Stage::Handling}, {"10.0.0.2", Stage::Head, 5}, {"10.0.0.3", Stage::Handling}},
       "10.0.0.9", false, Verdict::Parked, {"close 2"}},
      {"a head that has just begun stays",
       {{"10.0.0.1", Stage::Handling}, {"10.0.0.2", Stage::Head, 0}, {"10.0.0.3", Stage::Handling}},
       "10.0.0.9", false, Verdict::Parked, {}},
      {"an idle one whose request has come is not idle",
       {{"10.0.0.1", Stage::Idle, 30, 0, 0, false, true},
        {"10.0.0.2", Stage::Handling},
        {"10.0.0.3", Stage::Handling}},
       "10.0.0.9", false, Verdict::Parked, {}},
      {"the own account's loopback peer takes the kept slot",
       {{"10.0.0.1", Stage::Idle}, {"10.0.0.2", Stage::Idle}, {"10.0.0.3", Stage::Idle}},
       "127.0.0.1", true, Verdict::Served, {}},
      {"another account's loopback peer does not",
       {{"10.0.0.1", Stage::Handling}, {"10.0.0.2", Stage::Handling}, {"10.0.0.3", Stage::Handling}},
       "127.0.0.1", false, Verdict::Parked, {}},
      {"a full server makes room for the own account's peer, from anyone",
       {{"10.0.0.1", Stage::Handling},
        {"10.0.0.2", Stage::Handling},
        {"10.0.0.3", Stage::Handling},
        {"127.0.0.1", Stage::Idle, 60, 0, 0, true}},
       "127.0.0.1", true, Verdict::Parked, {"close 4"}},
      {"a host at its bound makes room from its own idle connection",
       {{"10.0.0.1", Stage::Idle, 5}, {"10.0.0.1", Stage::Handling}}, "10.0.0.1", false, Verdict::Parked,
       {"close 1"}},
      {"and is refused when none of its own is idle",
       {{"10.0.0.1", Stage::Body, 30, 64 * kMiB, 1}, {"10.0.0.1", Stage::Handling}}, "10.0.0.1", false,
       Verdict::Refused, {}},
      {"neighbours on the program's own network are hosts of their own",
       {{"fd00::2", Stage::Handling}, {"fd00::3", Stage::Handling}}, "fd00::4", false, Verdict::Served, {}},
      {"a network elsewhere is one host",
       {{"fd00:1::2", Stage::Handling}, {"fd00:1::3", Stage::Handling}}, "fd00:1::4", false, Verdict::Refused,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionTable t(smallLimits());
    serveHolders(t, c.holders);
    (void)t.arrive(99, c.newcomer, c.newcomerOwn, c.newcomer[0] == 'f' ? "fd00::1" : "10.0.0.100");
    EXPECT_EQ(t.lastVerdict_, c.verdict);
    EXPECT_EQ(t.takeCuts(), c.cuts);
  }
}

TEST(AdmissionRules, ABodyIsGivenBudgetOrRoomIsMadeByCuttingTheSlowestOrItIsToldToComeBack) {
  // Holders take their declared sizes first. In the slowest case 60 + 39 = 99 MiB is used; the 60
  // MiB body has 20 MiB left at 2 MiB/s, exactly 10 s, so it is spared, and cutting the 39 MiB one
  // leaves 99 - 39 + 2 = 62 MiB.
  struct Case {
    const char* name;
    std::vector<Holder> holders;  // each uploading body holds what it declared
    const char* newcomer;
    // With 100 MiB used, 10 MiB needs one victim: slowest first is body 3 at 512 B/s, and freeing
    // its 20 MiB gives 80 + 10 = 90 MiB.
    std::uint64_t bytes;
    Budget answer;
    std::vector<std::string> cuts;
  } const cases[] = {
      {"room left", {{"10.0.0.1", Stage::Body, 20, 40 * kMiB, 24 * 1024}}, "10.0.0.9", 2 * kMiB, Budget::Granted, {}},
      {"the slowest to end is cut, however far above any floor it sends",
       {{"10.0.0.1", Stage::Body, 20, 60 * kMiB, 2 * kMiB},    // 10 s to go: let finish
        {"10.0.0.2", Stage::Body, 20, 39 * kMiB, 24 * 1024}},  // 27 minutes
       "10.0.0.9", 2 * kMiB, Budget::Coming, {"stop reading 2"}},
      {"the slowest first",
       {{"10.0.0.1", Stage::Body, 20, 60 * kMiB, 100 * 1024},
        {"10.0.0.2", Stage::Body, 20, 20 * kMiB, 1024},
        {"10.0.0.3", Stage::Body, 20, 20 * kMiB, 512}},
       "10.0.0.9", 10 * kMiB, Budget::Coming, {"stop reading 3"}},
      {"never one with less left to send than the newcomer's whole body",
       {{"10.0.0.1", Stage::Body, 20, 60 * kMiB, 5 * kMiB / 2},  // 4 s to go: let finish
        {"10.0.0.2", Stage::Body, 20, 20 * kMiB, 1024},
        {"10.0.0.3", Stage::Body, 20, 20 * kMiB, 512}},
       "10.0.0.9", 30 * kMiB, Budget::Refused, {}},
      {"nobody cut when cutting all would not make room",
       {{"10.0.0.1", Stage::Body, 20, 60 * kMiB, 2 * kMiB}, {"10.0.0.2", Stage::Body, 20, 39 * kMiB, 1024}},
       "10.0.0.9", 50 * kMiB, Budget::Refused, {}},
      {"a host past its share is told to come back, whoever is slow",
       {{"10.0.0.1", Stage::Body, 20, 40 * kMiB, 1024}, {"10.0.0.9", Stage::Body, 20, 40 * kMiB, 1024}},
       "10.0.0.9", 30 * kMiB, Budget::Refused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits = smallLimits();
    // Eight slots and four per peer keep every holder and the newcomer served, so only the budget
    // decides.
    limits.maxConnections = 8;
    limits.maxConnectionsPerPeer = 4;
    AdmissionTable t(limits);
    serveHolders(t, c.holders);
    for (std::size_t i = 0; i < c.holders.size(); ++i) {
      ASSERT_EQ(t.admission_.takeBudget(t.slotOf(i + 1), c.holders[i].expected), Budget::Granted);
    }
    ASSERT_TRUE(t.arrive(99, c.newcomer));
    EXPECT_EQ(t.admission_.takeBudget(t.slotOf(99), c.bytes), c.answer);
    EXPECT_EQ(t.takeCuts(), c.cuts);
  }
}

TEST(AdmissionRules, ACutBodyIsToldSoAndItsBudgetComesBackWhenItsTaskGivesIt) {
  ServerLimits limits = smallLimits();
  limits.bodyBudgetPerHostBytes = limits.bodyBudgetBytes;
  AdmissionTable t(limits);
  serveHolders(t, {{"10.0.0.1", Stage::Body, 20, 99 * kMiB, 1024}});
  ASSERT_EQ(t.admission_.takeBudget(t.slotOf(1), 99 * kMiB), Budget::Granted);
  ASSERT_TRUE(t.arrive(2, "10.0.0.2"));
  // 99 + 2 passes 100 MiB, and body 1 has far more than 2 MiB left at 1 KiB/s, so it is cut and 2
  // MiB is promised to slot 2.
  EXPECT_EQ(t.admission_.takeBudget(t.slotOf(2), 2 * kMiB), Budget::Coming);
  EXPECT_TRUE(t.admission_.wasCut(t.slotOf(1)));
  EXPECT_FALSE(t.admission_.wasCut(t.slotOf(2)));
  // Not yet given back: a wait ends at its deadline without it.
  EXPECT_FALSE(t.admission_.awaitBudget(t.slotOf(2), 2 * kMiB, ServerClock::now()));
  // There is no second cut: body 1 is Closing, so its 99 MiB counts as coming and 99 - 99 + 2
  // fits.
  EXPECT_EQ(t.admission_.takeBudget(t.slotOf(2), 2 * kMiB), Budget::Coming);  // asks again, and waits
  t.admission_.giveBudget(t.slotOf(1));
  // The room made is the waiting body's: a newcomer cannot take it first.
  ASSERT_TRUE(t.arrive(4, "10.0.0.4"));
  // 99 MiB exceeds the 100 - 0 - 2 left after the promise, and no body remains to cut.
  EXPECT_EQ(t.admission_.takeBudget(t.slotOf(4), 99 * kMiB), Budget::Refused);
  EXPECT_TRUE(t.admission_.awaitBudget(t.slotOf(2), 2 * kMiB, ServerClock::now()));
  EXPECT_EQ(t.admission_.budgetUsed(), 2 * kMiB);
  t.admission_.giveBudget(t.slotOf(4));
  EXPECT_EQ(t.takeCuts(), std::vector<std::string>{"stop reading 1"});  // once: its room was coming
}

TEST(AdmissionRules, ParkedConnectionsAreServedInTurnAsSlotsAreLeftAndDroppedAfterTheIdleLimit) {
  ServerLimits limits = smallLimits();
  limits.loopbackSlots = 0;
  limits.maxConnections = 2;
  AdmissionTable t(limits);
  serveHolders(t, {{"10.0.0.1", Stage::Handling}, {"10.0.0.2", Stage::Handling}});
  EXPECT_FALSE(t.arrive(3, "10.0.0.3"));
  t.advance(std::chrono::seconds(30));
  EXPECT_FALSE(t.arrive(4, "10.0.0.4"));
  EXPECT_EQ(t.admission_.parked(), 2u);
  // A slot left goes to the oldest parked, in the same slot, for the same task.
  t.admission_.closing(t.slotOf(1));
  const auto next = t.admission_.leave(t.slotOf(1));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, t.slotOf(1));
  EXPECT_EQ(t.admission_.parked(), 1u);
  // Setting Handling keeps the next tick's makeRoom, which works for the parked token 4, from
  // closing this connection, which seat left Idle.
  t.admission_.stage(next->slot, Stage::Handling);
  // The other one waits no longer than the idle limit.
  t.advance(std::chrono::seconds(59));
  // Token 4 has been parked 59 s at this tick, and 61 s at the next.
  t.admission_.tick();
  EXPECT_EQ(t.admission_.parked(), 1u);
  t.advance(std::chrono::seconds(2));
  t.admission_.tick();
  EXPECT_EQ(t.admission_.parked(), 0u);
  EXPECT_EQ(t.takeCuts(), std::vector<std::string>{});
}

TEST(AdmissionRules, AFloodOfParkedConnectionsCostsTheHostWithTheMostItsOldest) {
  ServerLimits limits = smallLimits();
  limits.maxConnections = 1;
  limits.loopbackSlots = 0;
  // 300 per peer keeps the host bound out of the way, so only the parked bound of 256 acts.
  limits.maxConnectionsPerPeer = 300;
  AdmissionTable t(limits);
  serveHolders(t, {{"10.0.0.1", Stage::Handling}});
  for (std::uintptr_t i = 0; i < 256; ++i) EXPECT_FALSE(t.arrive(100 + i, "10.0.0.66"));
  EXPECT_EQ(t.admission_.parked(), 256u);
  // Its host is the only one parked, so its count equals the most.
  EXPECT_FALSE(t.arrive(7, "10.0.0.66"));  // the flooding host's newcomer is refused
  EXPECT_EQ(t.lastVerdict_, Verdict::Refused);
  EXPECT_FALSE(t.arrive(8, "10.0.0.8"));  // the phone's is parked, in place of the flood's oldest
  EXPECT_EQ(t.lastVerdict_, Verdict::Parked);
  EXPECT_EQ(t.admission_.parked(), 256u);
}

TEST(AdmissionRules, StoppingCutsEveryConnectionAndRefusesNewOnes) {
  AdmissionTable t(smallLimits());
  serveHolders(t, {{"10.0.0.1", Stage::Handling}, {"10.0.0.2", Stage::Idle}});
  t.admission_.closing(t.slotOf(2));  // its socket is being closed: not touched again
  // stop closes only busy slots whose token is still valid, so slot 2 gets no call.
  t.admission_.stop();
  EXPECT_EQ(t.takeCuts(), std::vector<std::string>{"close 1"});
  EXPECT_FALSE(t.arrive(3, "10.0.0.3"));
  EXPECT_EQ(t.lastVerdict_, Verdict::Refused);
  // Once stopped, leave hands nothing on.
  EXPECT_FALSE(t.admission_.leave(t.slotOf(1)));
}

}  // namespace
}  // namespace wickerlane
