#include "relay/inbox_stream.h"

#include <gtest/gtest.h>

#include "../../tests/scripted_transport.h"

namespace wickerlane {
namespace {

using testing::ScriptedStream;

std::vector<std::string> readAll(std::deque<std::string> pieces, std::size_t start = 8, std::size_t limit = 64,
                                 bool endWithError = false) {
  ScriptedStream stream(std::move(pieces), endWithError);
  LineReader reader(stream, start, limit);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.emplace_back(*line);
  return lines;
}

TEST(LineReader, SplitsOnLineFeedsWhateverTheReadBoundaries) {
  const std::string script = "event: put\r\ndata: {\"a\":1}\n\nno end\ralone\nlast";
  const std::vector<std::string> expected{"event: put", "data: {\"a\":1}", "", "no end\ralone", "last"};
  for (std::size_t split = 0; split <= script.size(); ++split) {
    for (std::size_t second = split; second <= script.size(); second += 3) {
      EXPECT_EQ(readAll({script.substr(0, split), script.substr(split, second - split), script.substr(second)}),
                expected)
          << split << "," << second;
    }
  }
  EXPECT_EQ(readAll({"a\n", "\r\n", "\n"}), (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(readAll({"a\nb"}, 8, 64, true), (std::vector<std::string>{"a"}));  // a lost connection ends it
}

TEST(LineReader, GrowsToTheLimitAndStopsAtALongerLine) {
  const std::string fits(63, 'x');  // 63 bytes and its LF: exactly the limit
  EXPECT_EQ(readAll({fits + "\nnext\n"}), (std::vector<std::string>{fits, "next"}));
  EXPECT_EQ(readAll({"ok\n" + std::string(64, 'y') + "\nnever\n"}), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(readAll({"ok\n" + std::string(63, 'y') + "\r\nnever\n"}), (std::vector<std::string>{"ok"}));
  // The real limit: 10 MiB with the line end.
  const std::string big(kStreamLineLimitBytes - 1, 'z');
  ScriptedStream stream({big + "\n", std::string(kStreamLineLimitBytes, 'w') + "\n", "after\n"});
  LineReader reader(stream);
  ASSERT_EQ(reader.next()->size(), big.size());
  EXPECT_FALSE(reader.next().has_value());
}

struct Collected {
  std::vector<WireEnvelope> envelopes;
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

TEST(InboxEvents, FollowsTheEventAndDataLineRules) {
  constexpr std::string_view one = R"(data: {"path":"/e1","data":{"id":"a"}})";
  EXPECT_EQ(idsFrom({"event: put", one}), Ids{"a"});
  EXPECT_EQ(idsFrom({"event:patch", one}), Ids{"a"});
  EXPECT_EQ(idsFrom({"event:  put \t", one}), Ids{"a"});
  EXPECT_EQ(idsFrom({"event: put\xc2\xa0", one}), Ids{"a"});  // Unicode space trimmed
  EXPECT_EQ(idsFrom({"event: PUT", one}), Ids{});
  EXPECT_EQ(idsFrom({"event: keep-alive", "data: null"}), Ids{});
  EXPECT_EQ(idsFrom({one}), Ids{});                                 // data before any event line
  EXPECT_EQ(idsFrom({"event: put", " event: cancel", one}), Ids{"a"});  // not an event line
  EXPECT_EQ(idsFrom({"event: put", "", one, one}), (Ids{"a", "a"}));  // blank lines keep the name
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
  EXPECT_EQ(put(R"({"path":"/","data":{"k1":{"id":"a"},"k2":null,"k3":{"id":""}}})"), Ids{"a"});
  EXPECT_EQ(put(R"({"path":"/","data":{"k1":{"id":"a"},"k2":{"id":7}}})"), Ids{});  // one bad member: none
  EXPECT_EQ(put(R"({"path":"/","data":{"k1":{"id":"a"},"k2":"text"}})"), Ids{});
  EXPECT_EQ(put(R"({"path":"/","data":[{"id":"a"}]})"), Ids{});
  EXPECT_EQ(put(R"({"path":"/listed-key","data":{"id":"own-id"}})"), Ids{"own-id"});
  EXPECT_EQ(put(R"({"path":"","data":{"id":"a"}})"), Ids{"a"});
  EXPECT_EQ(put(R"({"data":{"id":"a"}})"), Ids{"a"});  // no path: not the root
  EXPECT_EQ(put(R"({"path":"/k","data":null})"), Ids{});  // the notice of a delete
  EXPECT_EQ(put(R"({"path":"/k"})"), Ids{});
  EXPECT_EQ(put(R"({"path":"/k/kind","data":"text"})"), Ids{});
  EXPECT_EQ(put(R"({"path":"/k","data":{"id":""}})"), Ids{});
  EXPECT_EQ(put(R"({"path":"/k","data":{"id":"a","createdAtMs":"1"}})"), Ids{});
  EXPECT_EQ(put(R"({"path":7,"data":{"id":"a"}})"), Ids{});
  EXPECT_EQ(put(R"({"PATH":"/","DATA":{"k":{"id":"folded"}}})"), Ids{"folded"});
  EXPECT_EQ(put(R"({"path":"/k","data":{"id":"a"}} x)"), Ids{});
  EXPECT_EQ(put("null"), Ids{});
  EXPECT_EQ(put("[1]"), Ids{});
  EXPECT_EQ(put("not json"), Ids{});
}

TEST(InboxEvents, FreshnessIncludesItsBoundAndNeverOverflows) {
  constexpr std::int64_t now = 1'700'000'000'000;
  EXPECT_TRUE(isFresh(now, now - 600'000));
  EXPECT_FALSE(isFresh(now, now - 600'001));
  EXPECT_TRUE(isFresh(now, now + 3'600'000));  // the phone's clock runs ahead
  EXPECT_FALSE(isFresh(now, 0));
  EXPECT_TRUE(isFresh(now, INT64_MAX));
  EXPECT_FALSE(isFresh(now, INT64_MIN));
  EXPECT_TRUE(isFresh(INT64_MIN, INT64_MAX));
  EXPECT_FALSE(isFresh(INT64_MAX, INT64_MIN));
  EXPECT_TRUE(isFresh(INT64_MIN, 0));
}

TEST(InboxEvents, TrimsAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimSpace(" \t\r\v\fput\n "), "put");
  EXPECT_EQ(trimSpace("\xe3\x80\x80put\xe2\x80\x83"), "put");  // U+3000, U+2003
  EXPECT_EQ(trimSpace("p u t"), "p u t");
  EXPECT_EQ(trimSpace("\xff put \xff"), "\xff put \xff");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace wickerlane
