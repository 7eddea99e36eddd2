#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/wire_envelope.h"
#include "relay/event_data_line.h"
#include "relay/http_transport.h"

namespace wickerlane {

// Every line of the stream but the data line of an event is bounded by this,
// with its line end; a longer one ends the reading.
inline constexpr std::size_t kStreamLineLimitBytes = 10'485'760;
// One envelope of an event, a member of the root listing above all: as much
// as a hand-off body. A larger one is skipped (and so stays in the inbox).
inline constexpr std::size_t kInboxEnvelopeLimitBytes = 64u << 20;

// Acts on the lines of one connection of the inbox stream: "event:" lines
// set the current event name; "data:" lines under "put" or "patch" are read
// as stream events, and every envelope they carry with a non-empty id goes
// to `process`, in order. Everything else is ignored. Never prints.
//
// A data line is read as it arrives, and the members of a root listing (the
// whole inbox, at path "/") go to `process` one by one as each is read, so
// that neither the listing's length nor one member that cannot be read (it
// is skipped, and stays in the inbox) keeps the others from being handled.
// An event's single envelope is handled once its line has been read whole
// and found valid.
class InboxEvents {
 public:
  using Process = ProcessEnvelope;
  explicit InboxEvents(Process process, std::size_t lineLimit = kStreamLineLimitBytes,
                       std::size_t envelopeLimit = kInboxEnvelopeLimitBytes);
  ~InboxEvents();

  // One line, without its line end, in pieces of any size: lineBytes() for
  // each piece, then endLine(). lineBytes() returns false once the line has
  // passed its bound, and the reading is to stop.
  [[nodiscard]] bool lineBytes(std::string_view bytes);
  void endLine();
  // Whether bytes of a line have come since the last endLine().
  bool lineOpen() const { return lineOpen_; }

  void handleLine(std::string_view line) {
    if (lineBytes(line)) endLine();
  }

 private:
  enum class LineKind { Unknown, Event, Data, Other };

  bool classify(bool atEnd);

  Process process_;
  const std::size_t lineLimit_;
  const std::size_t envelopeLimit_;
  std::string eventName_;  // empty when the connection opens
  LineKind kind_ = LineKind::Unknown;
  bool lineOpen_ = false;
  std::size_t lineLength_ = 0;
  std::string line_;  // the start of the line, or an event line whole
  std::unique_ptr<EventDataLine> data_;
};

// Reads the stream's body as lines ending in LF (a last line without LF
// counts) into `events`, until the body ends, the connection is lost or a
// line passes its bound.
void readInboxStream(ByteStream& stream, InboxEvents& events);

// The stream is read in pieces of this size.
inline constexpr std::size_t kStreamReadBytes = 65'536;

}  // namespace wickerlane
