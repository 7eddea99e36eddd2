/*
 * Sorts each stream line by its first bytes into an event-name line, an event data line or any
 * other line. The first is buffered whole, the second is streamed into a fresh EventDataLine, and
 * the third is only counted against the bound. readInboxStream cuts the read pieces at LF and
 * calls lineBytes() and then endLine() for each line.
 */
#include "relay/inbox_stream.h"

#include <vector>

#include "common/unicode_space.h"

namespace wickerlane {

InboxEvents::InboxEvents(Process process, std::size_t lineLimit, std::size_t envelopeLimit)
    : process_(std::move(process)), lineLimit_(lineLimit), envelopeLimit_(envelopeLimit) {}

InboxEvents::~InboxEvents() = default;

bool InboxEvents::classify(bool atEnd) {
  constexpr std::string_view kEvent = "event:", kData = "data:";
  if (line_.size() < kEvent.size() && !atEnd) {
    const std::string_view start = line_;
    // A start such as "ev" or "data" may still become one of the prefixes, so classification waits
    // for more bytes unless the line has already ended.
    if (kEvent.starts_with(start) || kData.starts_with(start.substr(0, kData.size()))) return false;
  }
  if (std::string_view(line_).starts_with(kEvent)) {
    kind_ = LineKind::Event;
  } else if (std::string_view(line_).starts_with(kData) && (eventName_ == "put" || eventName_ == "patch")) {
    kind_ = LineKind::Data;
    data_ = std::make_unique<EventDataLine>(process_, envelopeLimit_, lineLimit_);
    data_->feed(std::string_view(line_).substr(kData.size()));
    line_.clear();
  } else {
    kind_ = LineKind::Other;
    line_.clear();
  }
  return true;
}

bool InboxEvents::lineBytes(std::string_view bytes) {
  lineOpen_ = lineOpen_ || !bytes.empty();
  if (kind_ == LineKind::Unknown) {
    // The line's first bytes tell what it is.
    const std::size_t take = std::min<std::size_t>(bytes.size(), 8);
    line_.append(bytes.substr(0, take));
    lineLength_ += take;
    bytes.remove_prefix(take);
    if (!classify(false)) return true;
  }
  if (kind_ != LineKind::Data) {
    // Every line but an event's data line is bounded, with its line end.
    lineLength_ += bytes.size();
    // The LF is never passed in, so >= counts it: with a bound of 64, a 63-byte line passes and a
    // 64-byte one stops the reading.
    if (lineLength_ >= lineLimit_) return false;
  }
  if (kind_ == LineKind::Event) {
    line_.append(bytes);
  } else if (kind_ == LineKind::Data) {
    data_->feed(bytes);
  }
  return true;
}

void InboxEvents::endLine() {
  if (kind_ == LineKind::Unknown) classify(true);
  if (kind_ == LineKind::Event) {
    // Skips the six bytes of "event:"; a blank or any other line leaves the name as it was.
    eventName_ = std::string(trimSpace(std::string_view(line_).substr(6)));
  } else if (kind_ == LineKind::Data) {
    data_->end();
  }
  data_.reset();
  line_.clear();
  kind_ = LineKind::Unknown;
  lineOpen_ = false;
  lineLength_ = 0;
}

void readInboxStream(ByteStream& stream, InboxEvents& events) {
  std::vector<char> buffer(kStreamReadBytes);
  for (;;) {
    auto n = stream.read(buffer.data(), buffer.size());
    if (!n) return;  // the connection was lost
    if (*n == 0) {
      // A last line without LF still counts once the body ends; the lost-connection return above
      // drops such a line instead.
      if (events.lineOpen()) events.endLine();
      return;
    }
    std::string_view bytes(buffer.data(), *n);
    while (!bytes.empty()) {
      const auto lf = bytes.find('\n');
      if (lf == std::string_view::npos) {
        if (!events.lineBytes(bytes)) return;
        break;
      }
      if (!events.lineBytes(bytes.substr(0, lf))) return;
      events.endLine();
      bytes.remove_prefix(lf + 1);
    }
  }
}

}  // namespace wickerlane
