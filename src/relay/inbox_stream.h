#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/wire_envelope.h"
#include "relay/http_transport.h"

namespace wickerlane {

inline constexpr std::size_t kStreamLineStartBytes = 65'536;
// One line with its line end; all pending envelopes of a root listing come
// in one line, so this bounds the whole pending inbox.
inline constexpr std::size_t kStreamLineLimitBytes = 10'485'760;
inline constexpr std::int64_t kFreshnessWindowMs = 600'000;  // bound included

// Reads a stream body as lines ending in LF (a CR before the LF is dropped
// with it; a last line without LF counts). The buffer starts small and grows
// as a longer line arrives, up to the limit.
class LineReader {
 public:
  explicit LineReader(ByteStream& stream, std::size_t startBytes = kStreamLineStartBytes,
                      std::size_t limitBytes = kStreamLineLimitBytes);

  // The next line, valid until the next call; nullopt when the reading has
  // stopped: the body ended, the connection was lost, or a line with its
  // line end is longer than the limit.
  std::optional<std::string_view> next();

 private:
  ByteStream& stream_;
  const std::size_t limit_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // unread bytes are [begin_, end_)
  bool ended_ = false;
};

// Acts on the lines of one connection of the inbox stream: "event:" lines
// set the current event name; "data:" lines under "put" or "patch" are read
// as stream events, and every envelope they carry with a non-empty id goes
// to `process`, in order. Everything else is ignored. Never prints.
class InboxEvents {
 public:
  using Process = std::function<void(WireEnvelope envelope)>;
  explicit InboxEvents(Process process) : process_(std::move(process)) {}

  void handleLine(std::string_view line);

 private:
  void handleEvent(std::string_view text);
  Process process_;
  std::string eventName_;  // empty when the connection opens
};

// `createdAtMs` at most kFreshnessWindowMs before `nowMs` (any time after it
// included); the difference saturates instead of overflowing.
bool isFresh(std::int64_t nowMs, std::int64_t createdAtMs);

// Leading and trailing white space removed (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view text);

}  // namespace wickerlane
