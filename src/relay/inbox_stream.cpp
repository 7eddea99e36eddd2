#include "relay/inbox_stream.h"

#include <boost/json/value.hpp>

#include <cstring>
#include <limits>

#include "common/utf8.h"
#include "json/json_reader.h"

namespace wickerlane {

LineReader::LineReader(ByteStream& stream, std::size_t startBytes, std::size_t limitBytes)
    : stream_(stream), limit_(limitBytes), buffer_(std::min(startBytes, limitBytes)) {}

std::optional<std::string_view> LineReader::next() {
  std::size_t searched = begin_;
  for (;;) {
    if (const void* lf = std::memchr(buffer_.data() + searched, '\n', end_ - searched)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
      std::size_t lineEnd = at;
      if (lineEnd > begin_ && buffer_[lineEnd - 1] == '\r') --lineEnd;
      std::string_view line(buffer_.data() + begin_, lineEnd - begin_);
      begin_ = at + 1;
      return line;
    }
    searched = end_;
    if (ended_) {
      if (begin_ == end_) return std::nullopt;
      std::string_view last(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      return last;
    }
    if (end_ - begin_ >= limit_) return std::nullopt;  // a line longer than the limit
    // Room for more: move the unread bytes to the front, then grow.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      searched -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(std::min(limit_, buffer_.size() * 2));
    auto n = stream_.read(buffer_.data() + end_, buffer_.size() - end_);
    if (!n) return std::nullopt;  // the connection was lost
    if (*n == 0) {
      ended_ = true;
    } else {
      end_ += *n;
    }
  }
}

std::string_view trimSpace(std::string_view text) {
  auto isSpaceAt = [&](std::size_t i, bool fromEnd, std::size_t& length) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      length = 1;
      return true;
    }
    if (c < 0x80 && !fromEnd) return false;
    // Find the start of the character that ends at i when trimming from the end.
    std::size_t start = i;
    if (fromEnd) {
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && i - start < 3) --start;
    }
    const utf8::Decoded d = utf8::decodeOne(text.substr(start));
    if (!d.valid || (fromEnd && start + d.length != i + 1)) return false;
    const char32_t v = d.value;
    const bool space = v == 0x85 || v == 0xA0 || v == 0x1680 || (v >= 0x2000 && v <= 0x200A) || v == 0x2028 ||
                       v == 0x2029 || v == 0x202F || v == 0x205F || v == 0x3000;
    length = d.length;
    return space;
  };
  std::size_t length = 0;
  while (!text.empty() && isSpaceAt(0, false, length)) text.remove_prefix(length);
  while (!text.empty() && isSpaceAt(text.size() - 1, true, length)) text.remove_suffix(length);
  return text;
}

bool isFresh(std::int64_t nowMs, std::int64_t createdAtMs) {
  std::int64_t age;
  if (__builtin_sub_overflow(nowMs, createdAtMs, &age)) {
    // Far in the past gives a huge positive age, far in the future a huge
    // negative one.
    age = createdAtMs < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return age <= kFreshnessWindowMs;
}

void InboxEvents::handleLine(std::string_view line) {
  constexpr std::string_view kEvent = "event:", kData = "data:";
  if (line.starts_with(kEvent)) {
    eventName_ = std::string(trimSpace(line.substr(kEvent.size())));
  } else if (line.starts_with(kData) && (eventName_ == "put" || eventName_ == "patch")) {
    handleEvent(trimSpace(line.substr(kData.size())));
  }
}

void InboxEvents::handleEvent(std::string_view text) {
  // A stream event: {"path": text, "data": any JSON}, or null.
  auto parsed = json::parseValue(text);
  if (!parsed) return;
  if (!parsed->is_null() && !parsed->is_object()) return;
  std::string path;
  const boost::json::value* data = nullptr;
  if (const auto* object = parsed->if_object()) {
    for (const auto& member : *object) {
      const std::string_view key = member.key();
      if (json::keyFoldEquals(key, "path")) {
        if (!json::readText(member.value(), path)) return;
      } else if (json::keyFoldEquals(key, "data")) {
        data = &member.value();
      }
    }
  }
  if (!data || data->is_null()) return;

  if (path == "/") {
    // The whole inbox: every member one envelope, or the event is ignored.
    const auto* entries = data->if_object();
    if (!entries) return;
    std::vector<WireEnvelope> envelopes;
    envelopes.reserve(entries->size());
    for (const auto& entry : *entries) {
      auto envelope = readWireEnvelope(entry.value());
      if (!envelope) return;
      envelopes.push_back(std::move(*envelope));
    }
    for (auto& envelope : envelopes) {
      if (!envelope.ID.empty()) process_(std::move(envelope));
    }
    return;
  }
  // One entry at its own path.
  auto envelope = readWireEnvelope(*data);
  if (!envelope || envelope->ID.empty()) return;
  process_(std::move(*envelope));
}

}  // namespace wickerlane
