#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "delivery/wire_envelope.h"

namespace wickerlane {

// What is done with each envelope read from the inbox stream.
using ProcessEnvelope = std::function<void(WireEnvelope envelope)>;

// The data line of one "put" or "patch" event of the inbox stream: white
// space, a JSON value {"path": text, "data": any JSON} (or null), white
// space. Read as its bytes arrive, in pieces of any size: feed() for each,
// then end() once the line ended.
//
// Of a root listing (the whole inbox, at path "/") each member goes to
// `process` as soon as it is read, so that neither the listing's length
// nor one member that cannot be read (larger than `envelopeLimit`, or not an
// envelope: it is skipped) keeps the others from being handled; members that
// come before the path is known are kept (at most `deferLimit` bytes of
// them) until the line has been read whole and valid. The single envelope
// of another path goes to `process` once the line has been read whole and
// valid. Envelopes without an id are dropped. A line that is not such an
// event delivers nothing more from the point where that shows.
//
// `process` is called on the task that calls feed() and end(), and must
// outlive this object. One task at a time.
class EventDataLine {
 public:
  EventDataLine(const ProcessEnvelope& process, std::size_t envelopeLimit, std::size_t deferLimit);
  ~EventDataLine();
  EventDataLine(const EventDataLine&) = delete;
  EventDataLine& operator=(const EventDataLine&) = delete;

  void feed(std::string_view bytes);
  void end();

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace wickerlane
