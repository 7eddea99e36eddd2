#include "relay/event_data_line.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/unicode_space.h"
#include "common/utf8.h"
#include "json/json_reader.h"

namespace wickerlane {
namespace {

// One event of the stream, {"path": text, "data": any JSON} or null, read
// from the parser's events as they come.
class EventReader final : public json::Events {
 public:
  EventReader(const ProcessEnvelope& process, std::size_t envelopeLimit, std::size_t deferLimit)
      : process_(process), envelopeLimit_(envelopeLimit), deferLimit_(deferLimit) {}

  void beginObject() override { handle({Type::BeginObject}); }
  void endObject() override { handle({Type::EndObject}); }
  void beginArray() override { handle({Type::BeginArray}); }
  void endArray() override { handle({Type::EndArray}); }
  void key(std::string_view piece, bool last) override { handle({Type::Key, piece, last}); }
  void string(std::string_view piece, bool last, bool ascii) override {
    handle({Type::String, piece, last, ascii});
  }
  void number(std::string_view piece, bool last) override { handle({Type::Number, piece, last}); }
  void literal(json::Literal value) override { handle({Type::Literal, {}, true, false, value}); }

  // The event's line was read whole and valid: what waits for that is
  // handled.
  void commit() {
    if (failed_) return;
    if (path_ == Path::Root) {
      if (listing_ == Listing::Deferred) {
        for (auto& envelope : deferred_) process_(std::move(envelope));
      }
    } else if (single_ && single_->filler.complete() && !single_->envelope.ID.empty()) {
      process_(std::move(single_->envelope));
    }
  }

 private:
  enum class Type { BeginObject, EndObject, BeginArray, EndArray, Key, String, Number, Literal };
  struct Event {
    Type type;
    std::string_view piece = {};
    bool last = true;
    bool ascii = false;
    json::Literal literal = json::Literal::Null;
  };
  enum class Member { Other, Path, Data };
  enum class Path { Unknown, Root, Other };
  // How the members of the data value are read: one by one and handled at
  // once (the path "/" came first), kept until the event ends (the path is
  // not known yet), or not at all.
  enum class Listing { None, Streamed, Deferred };

  // One envelope being filled.
  struct Envelope {
    explicit Envelope(std::size_t limit) : slots(bindWireEnvelope(envelope)), filler(slots, limit) {}
    WireEnvelope envelope;
    std::array<json::FieldSlot, 9> slots;
    json::RecordFiller filler;
  };

  static void forward(json::RecordFiller& filler, const Event& e) {
    if (filler.failed()) return;
    switch (e.type) {
      case Type::BeginObject:
        return filler.beginObject();
      case Type::EndObject:
        return filler.endObject();
      case Type::BeginArray:
        return filler.beginArray();
      case Type::EndArray:
        return filler.endArray();
      case Type::Key:
        return filler.key(e.piece, e.last);
      case Type::String:
        return filler.string(e.piece, e.last, e.ascii);
      case Type::Number:
        return filler.number(e.piece, e.last);
      case Type::Literal:
        return filler.literal(e.literal);
    }
  }

  void handle(const Event& e) {
    const bool opens = e.type == Type::BeginObject || e.type == Type::BeginArray;
    const bool closes = e.type == Type::EndObject || e.type == Type::EndArray;
    // The level of the value this event belongs to: a container's two ends
    // share their level, and what it holds is one deeper.
    if (closes) --depth_;
    const std::size_t level = depth_;
    if (opens) ++depth_;

    if (level == 0) {
      if (e.type != Type::BeginObject && e.type != Type::EndObject &&
          !(e.type == Type::Literal && e.literal == json::Literal::Null)) {
        failed_ = true;
      }
      return;
    }
    if (failed_) return;
    if (level == 1 && e.type == Type::Key) {
      // A key longer than the bound names neither member.
      keyTooLong_ = keyTooLong_ || key_.size() + e.piece.size() > kMaxKeyBytes;
      if (!keyTooLong_) key_.append(e.piece);
      if (!e.last) return;
      member_ = Member::Other;
      if (!keyTooLong_ && json::keyFoldEquals(key_, "path")) {
        member_ = Member::Path;
      } else if (!keyTooLong_ && json::keyFoldEquals(key_, "data")) {
        member_ = Member::Data;
      }
      key_.clear();
      keyTooLong_ = false;
      return;
    }
    if (member_ == Member::Path) return readPath(e, level);
    if (member_ == Member::Data) return readData(e, level, opens, closes);
  }

  void readPath(const Event& e, std::size_t level) {
    if (level > 1) return;
    if (e.type == Type::Literal && e.literal == json::Literal::Null) {
      path_ = Path::Other;
      return;
    }
    if (e.type != Type::String) {
      failed_ = true;
      return;
    }
    if (!pathOpen_) pathText_.clear();
    pathOpen_ = !e.last;
    if (pathText_.size() + e.piece.size() <= 1) {
      pathText_.append(e.piece);
    } else {
      pathText_ = "//";  // longer than "/": not the root
    }
    if (e.last) path_ = pathText_ == "/" ? Path::Root : Path::Other;
  }

  void readData(const Event& e, std::size_t level, bool opens, bool closes) {
    if (level == 1 && !closes) {
      // A data value begins (again, for a key given twice: the last one is
      // the event's single envelope).
      single_.reset();
      deferred_.clear();
      deferredBytes_ = 0;
      memberEnvelope_.reset();
      listing_ = Listing::None;
      if (path_ == Path::Root) {
        listing_ = e.type == Type::BeginObject ? Listing::Streamed : Listing::None;
      } else {
        single_.emplace(envelopeLimit_);
        if (path_ == Path::Unknown && e.type == Type::BeginObject) listing_ = Listing::Deferred;
      }
    }
    if (single_) forward(single_->filler, e);
    if (listing_ == Listing::None || level < 2) return;
    if (level == 2) {
      if (e.type == Type::Key) return;  // the listing's own keys
      if (!closes) memberEnvelope_.emplace(envelopeLimit_);
    }
    if (!memberEnvelope_) return;
    forward(memberEnvelope_->filler, e);
    if (level == 2 && (closes || !opens)) memberEnded();
  }

  void memberEnded() {
    Envelope& member = *memberEnvelope_;
    if (member.filler.complete() && !member.envelope.ID.empty()) {
      if (listing_ == Listing::Streamed) {
        process_(std::move(member.envelope));
      } else {
        deferredBytes_ += envelopeBytes(member.envelope);
        if (deferredBytes_ > deferLimit_) {
          listing_ = Listing::None;
          deferred_.clear();
        } else {
          deferred_.push_back(std::move(member.envelope));
        }
      }
    }
    memberEnvelope_.reset();
  }

  static std::size_t envelopeBytes(const WireEnvelope& e) {
    return e.ID.size() + e.Kind.size() + e.SenderID.size() + e.NonceB64.size() + e.CiphertextB64.size() +
           e.MimeType.size() + e.Filename.size();
  }

  static constexpr std::size_t kMaxKeyBytes = 64;

  const ProcessEnvelope& process_;
  const std::size_t envelopeLimit_;
  const std::size_t deferLimit_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::string key_;
  bool keyTooLong_ = false;
  Member member_ = Member::Other;
  Path path_ = Path::Unknown;
  bool pathOpen_ = false;
  std::string pathText_;
  Listing listing_ = Listing::None;
  std::optional<Envelope> single_;
  std::optional<Envelope> memberEnvelope_;
  std::vector<WireEnvelope> deferred_;
  std::size_t deferredBytes_ = 0;
};

}  // namespace

class EventDataLine::Reader {
 public:
  Reader(const ProcessEnvelope& process, std::size_t envelopeLimit, std::size_t deferLimit)
      : reader_(process, envelopeLimit, deferLimit), parser_(reader_, json::Extent::FirstValue) {}

  void feed(std::string_view bytes) {
    if (bad_) return;
    if (phase_ == Phase::Leading) {
      if (!skipSpace(bytes)) return;
      phase_ = Phase::Value;
      if (!pending_.empty() && !parse(takePending())) return;
    }
    if (phase_ == Phase::Value) {
      parse(bytes);
    } else if (skipSpace(bytes)) {
      bad_ = true;
    }
  }

  void end() {
    if (bad_) return;
    if (!pending_.empty()) {
      // A sequence cut by the line's end is no space.
      if (phase_ == Phase::Trailing) return;
      phase_ = Phase::Value;
      if (!parse(takePending())) return;
    }
    if (!bad_ && parser_.finish()) reader_.commit();
  }

 private:
  enum class Phase { Leading, Value, Trailing };

  std::string takePending() {
    std::string held = std::move(pending_);
    pending_.clear();
    return held;
  }

  // Gives the bytes to the parser; what follows a complete value is
  // checked as white space. False once the line cannot be an event.
  bool parse(std::string_view bytes) {
    const std::size_t used = parser_.write(bytes);
    if (parser_.failed()) {
      bad_ = true;
      return false;
    }
    if (used < bytes.size()) {
      phase_ = Phase::Trailing;
      std::string_view rest = bytes.substr(used);
      if (skipSpace(rest)) bad_ = true;
    }
    return !bad_;
  }

  // Skips ASCII and Unicode white space; true when something else was
  // reached: it starts with pending_ (when that is not empty) and goes on
  // with `bytes`. A sequence cut by the end of the bytes waits in pending_.
  bool skipSpace(std::string_view& bytes) {
    for (;;) {
      if (!pending_.empty()) {
        const std::size_t need = utf8::sequenceLength(pending_[0]);
        const std::size_t take = std::min(need - pending_.size(), bytes.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (pending_.size() < need) return false;
        const utf8::Decoded d = utf8::decodeOne(pending_);
        if (!(d.valid && isUnicodeSpace(d.value))) return true;
        pending_.clear();
        continue;
      }
      if (bytes.empty()) return false;
      const char c = bytes[0];
      if (isAsciiSpace(c)) {
        bytes.remove_prefix(1);
        continue;
      }
      const std::size_t need = utf8::sequenceLength(c);
      if (need == 1) return true;
      if (bytes.size() < need) {
        pending_.assign(bytes);
        bytes = {};
        return false;
      }
      const utf8::Decoded d = utf8::decodeOne(bytes.substr(0, need));
      if (!(d.valid && isUnicodeSpace(d.value))) return true;
      bytes.remove_prefix(need);
    }
  }

  EventReader reader_;
  json::Parser parser_;
  Phase phase_ = Phase::Leading;
  bool bad_ = false;
  std::string pending_;
};

EventDataLine::EventDataLine(const ProcessEnvelope& process, std::size_t envelopeLimit, std::size_t deferLimit)
    : reader_(std::make_unique<Reader>(process, envelopeLimit, deferLimit)) {}

EventDataLine::~EventDataLine() = default;

void EventDataLine::feed(std::string_view bytes) { reader_->feed(bytes); }
void EventDataLine::end() { reader_->end(); }

}  // namespace wickerlane
