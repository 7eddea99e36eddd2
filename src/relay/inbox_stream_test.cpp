/*
 * Feeds whole lines, and stream bodies cut at every point, through InboxEvents and compares the
 * ids delivered, in order. idsFrom drives handleLine directly, while idsOfStream goes through
 * readInboxStream with a ScriptedStream and an optional line bound.
 */
#include "relay/inbox_stream.h"

#include <gtest/gtest.h>

#include "tests/scripted_transport.h"

namespace wickerlane {
namespace {

using test::ScriptedStream;

struct Collected {
  std::vector<WireEnvelope> envelopes;
  // events is declared after envelopes, so the vector its callback fills is constructed before it.
  InboxEvents events{[this](WireEnvelope e) { envelopes.push_back(std::move(e)); }};
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& e : envelopes) out.push_back(e.ID);
    return out;
  }
};

std::vector<std::string> idsFrom(std::initializer_list<std::string_view> lines) {
  Collected c;
  for (auto line : lines) c.events.handleLine(line);
  return c.ids();
}

using Ids = std::vector<std::string>;

// The ids that a stream body delivers, read in the given pieces.
Ids idsOfStream(std::deque<std::string> pieces, std::size_t lineLimit = kStreamLineLimitBytes,
                bool endWithError = false) {
  ScriptedStream stream(std::move(pieces), endWithError);
  Collected c;
  // A separate InboxEvents takes the chosen line bound and fills c.envelopes.
  InboxEvents events([&](WireEnvelope e) { c.envelopes.push_back(std::move(e)); }, lineLimit);
  readInboxStream(stream, events);
  return c.ids();
}

TEST(InboxStream, ReadsLinesWhateverTheReadBoundaries) {
  // The script has CRLF and CR-only endings, a blank line, Unicode spaces around the JSON and a
  // last line without LF. The CR in ": comment\revent: x" is no line end, so that whole line is
  // ignored and the name stays put until "event: patch".
  const std::string script =
      "event: put\r\ndata: {\"path\":\"/k\",\"data\":{\"id\":\"a\u00e9\"}}\r\n\n: comment\revent: x\n"
      "event: patch\ndata:\xe3\x80\x80{\"path\":\"/\",\"data\":{\"k1\":{\"id\":\"b\"},\"k2\":{\"id\":\"c\"}}}\xc2\xa0\n"
      "data: {\"path\":\"/k\",\"data\":{\"id\":\"last\"}}";
  const Ids expected{"a\xc3\xa9", "b", "c", "last"};
  // Every first cut and every fifth second cut put piece boundaries inside "event:", "data:", the
  // multi-byte spaces and the JSON, and the ids must stay the same.
  for (std::size_t split = 0; split <= script.size(); ++split) {
    for (std::size_t second = split; second <= script.size(); second += 5) {
      EXPECT_EQ(idsOfStream({script.substr(0, split), script.substr(split, second - split), script.substr(second)}),
                expected)
          << split << "," << second;
    }
  }
  // A lost connection drops the line it cut.
  EXPECT_EQ(idsOfStream({script}, kStreamLineLimitBytes, true), (Ids{"a\xc3\xa9", "b", "c"}));
}

TEST(InboxStream, StopsAtALineLongerThanItsBoundButNotAtALongEventData) {
  const std::string put = "event: put\n";
  const std::string one = "data: {\"path\":\"/k\",\"data\":{\"id\":\"x\"}}\n";
  EXPECT_EQ(idsOfStream({put, ": " + std::string(61, 'y') + "\n", one}, 64), Ids{"x"});  // 63 and the LF fit
  // One more byte, or a CR before the LF, gives 64 counted bytes, so the reading stops and "x"
  // never arrives.
  EXPECT_EQ(idsOfStream({put, ": " + std::string(62, 'y') + "\n", one}, 64), Ids{});
  EXPECT_EQ(idsOfStream({put, ": " + std::string(61, 'y') + "\r\n", one}, 64), Ids{});
  // This event line is 80 bytes long and stops the reading, although its name would trim to put.
  EXPECT_EQ(idsOfStream({"event: " + std::string(70, ' ') + "put\n", one}, 64), Ids{});
  // An event's data line has no such bound: only each envelope has one.
  const std::string padded = "data: {\"path\":\"/k\",\"pad\":\"" + std::string(500, 'p') +
                             "\",\"data\":{\"id\":\"long\"}}\n";
  // The padded line passes the bound of 64 yet delivers its envelope, and reading goes on to "x".
  EXPECT_EQ(idsOfStream({put, padded, one}, 64), (Ids{"long", "x"}));
}


TEST(InboxEvents, FollowsTheEventAndDataLineRules) {
  constexpr std::string_view one = R"(data: {"path":"/e1","data":{"id":"a"}})";
  EXPECT_EQ(idsFrom({"event: put", one}), Ids{"a"});
  EXPECT_EQ(idsFrom({"event:patch", one}), Ids{"a"});
  EXPECT_EQ(idsFrom({"event:  put \t", one}), Ids{"a"});
  EXPECT_EQ(idsFrom({"event: put\xc2\xa0", one}), Ids{"a"});  // Unicode space trimmed
  // Event names compare exactly, so PUT is not put.
  EXPECT_EQ(idsFrom({"event: PUT", one}), Ids{});
  EXPECT_EQ(idsFrom({"event: keep-alive", "data: null"}), Ids{});
  EXPECT_EQ(idsFrom({one}), Ids{});                                 // data before any event line
  EXPECT_EQ(idsFrom({"event: put", " event: cancel", one}), Ids{"a"});  // not an event line
  EXPECT_EQ(idsFrom({"event: put", "", one, one}), (Ids{"a", "a"}));  // blank lines keep the name
  // A later event line replaces the name, and cancel is neither put nor patch.
  EXPECT_EQ(idsFrom({"event: put", "event: cancel", one}), Ids{});
  EXPECT_EQ(idsFrom({"event: auth_revoked", one}), Ids{});
  EXPECT_EQ(idsFrom({"event: put", "Data: x"}), Ids{});
  EXPECT_EQ(idsFrom({"event: put", "data:{\"path\":\"/x\",\"data\":{\"id\":\"b\"}}  "}), Ids{"b"});
  EXPECT_EQ(idsFrom({"event: put", "data: {\"path\":\"/x\",", "data: \"data\":{\"id\":\"c\"}}"}), Ids{});  // never joined
}

TEST(InboxEvents, ReadsRootListingsAndSingleEntries) {
  auto put = [](std::string_view json) { return idsFrom({"event: put", "data: " + std::string(json)}); };
  EXPECT_EQ(put(R"({"path":"/","data":{"k1":{"id":"a"},"k2":{"id":"b"}}})"), (Ids{"a", "b"}));
  EXPECT_EQ(put(R"({"path":"/","data":null})"), Ids{});
  // A null member and a member with an empty id are dropped without stopping the listing.
  EXPECT_EQ(put(R"({"path":"/","data":{"k1":{"id":"a"},"k2":null,"k3":{"id":""}}})"), Ids{"a"});
  // A member that cannot be read is skipped; the others are handled.
  EXPECT_EQ(put(R"({"path":"/","data":{"k1":{"id":"a"},"k2":{"id":7},"k3":{"id":"c"}}})"), (Ids{"a", "c"}));
  EXPECT_EQ(put(R"({"path":"/","data":{"k1":{"id":"a"},"k2":"text","k3":{"createdAtMs":1e30},"k4":{"id":"d"}}})"),
            (Ids{"a", "d"}));
  // An array member is skipped, and an object that nests an envelope has no id of its own, so only
  // a is delivered.
  EXPECT_EQ(put(R"({"path":"/","data":{"k1":{"id":"a"},"k2":[{"id":"no"}],"k3":{"x":{"id":"no"}}}})"), Ids{"a"});
  // The path after the data: the listing waits for the end of the event.
  EXPECT_EQ(put(R"({"data":{"k1":{"id":"a"},"k2":{"id":"b"}},"path":"/"})"), (Ids{"a", "b"}));
  EXPECT_EQ(put(R"({"data":{"id":"own"},"path":"/k"})"), Ids{"own"});
  // Text after the JSON makes the line invalid, so the members held until its end are never
  // delivered.
  EXPECT_EQ(put(R"({"data":{"k1":{"id":"a"}},"path":"/"} x)"), Ids{});
  // A long key made of escapes and text is one key, never its last letters.
  const std::string longKey = "p\\u0061" + std::string(70, 'x') + "\\u0074h";  // "pa", 70 letters, "th"
  // The escaped key decodes to "pa", 70 x and "th", which is not path, so path stays "/k" and the
  // single envelope is delivered.
  EXPECT_EQ(put(R"({"path":"/k",")" + longKey + R"(":"/","data":{"id":"a"}})"), Ids{"a"});
  // A root value that is an array is not a listing.
  EXPECT_EQ(put(R"({"path":"/","data":[{"id":"a"}]})"), Ids{});
  EXPECT_EQ(put(R"({"path":"/listed-key","data":{"id":"own-id"}})"), Ids{"own-id"});
  EXPECT_EQ(put(R"({"path":"","data":{"id":"a"}})"), Ids{"a"});
  EXPECT_EQ(put(R"({"data":{"id":"a"}})"), Ids{"a"});  // no path: not the root
  EXPECT_EQ(put(R"({"path":"/k","data":null})"), Ids{});  // the notice of a delete
  EXPECT_EQ(put(R"({"path":"/k"})"), Ids{});
  EXPECT_EQ(put(R"({"path":"/k/kind","data":"text"})"), Ids{});
  EXPECT_EQ(put(R"({"path":"/k","data":{"id":""}})"), Ids{});
  // A createdAtMs given as text makes the single envelope unreadable.
  EXPECT_EQ(put(R"({"path":"/k","data":{"id":"a","createdAtMs":"1"}})"), Ids{});
  EXPECT_EQ(put(R"({"path":7,"data":{"id":"a"}})"), Ids{});
  // Keys here match without regard to case, so PATH and DATA act as path and data.
  EXPECT_EQ(put(R"({"PATH":"/","DATA":{"k":{"id":"folded"}}})"), Ids{"folded"});
  EXPECT_EQ(put(R"({"path":"/k","data":{"id":"a"}} x)"), Ids{});
  EXPECT_EQ(put("null"), Ids{});
  EXPECT_EQ(put("[1]"), Ids{});
  EXPECT_EQ(put("not json"), Ids{});
}

}  // namespace
}  // namespace wickerlane
