#include "json/json_reader.h"

#include <charconv>

#include "common/ascii.h"
#include "common/utf8.h"

namespace wickerlane::json {
namespace {

// A key longer than this names no field: the longest field key is 15 ASCII
// letters, at most 3 bytes each when written with look-alikes that fold.
constexpr std::size_t kMaxFieldKeyBytes = 64;
// An integer literal within signed 64 bits has at most 20 characters.
constexpr std::size_t kMaxIntegerChars = 20;

void sanitize(std::string& s) {
  if (utf8::isValid(s)) return;
  std::string clean;
  utf8::appendSanitized(clean, s);
  s = std::move(clean);
}

}  // namespace

bool keyFoldEquals(std::string_view key, std::string_view fieldKey) {
  // Under simple case folding the only non-ASCII characters that fold to an
  // ASCII letter are the Kelvin sign (to "k") and the long s (to "s").
  std::size_t i = 0;
  for (const char expected : fieldKey) {
    if (i >= key.size()) return false;
    const char want = ascii::toLower(expected);
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x80) {
      if (ascii::toLower(key[i]) != want) return false;
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decodeOne(key.substr(i));
    const bool folds = d.valid && ((d.value == 0x212A && want == 'k') || (d.value == 0x17F && want == 's'));
    if (!folds) return false;
    i += d.length;
  }
  return i == key.size();
}

std::size_t fieldIndex(std::string_view key, std::span<const FieldSlot> slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].key == key) return i;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (keyFoldEquals(key, slots[i].key)) return i;
  }
  return slots.size();
}

RecordFiller::RecordFiller(std::span<FieldSlot> slots, std::size_t keepLimit, std::size_t sizeHint)
    : slots_(slots), keepLimit_(keepLimit), sizeHint_(sizeHint), field_(slots.size()) {}

void RecordFiller::setFailed(std::string_view why) {
  if (error_.empty()) error_ = "json: " + std::string(why);
}

FieldSlot* RecordFiller::currentSlot() { return depth_ == 1 && field_ < slots_.size() ? &slots_[field_] : nullptr; }

void RecordFiller::clear(FieldSlot& slot) {
  if (slot.text) {
    kept_ -= slot.text->size();
    slot.text->clear();
  } else {
    *slot.integer = 0;
  }
}

void RecordFiller::beginObject() {
  if (depth_ == 0) {
    depth_ = 1;
    return;
  }
  if (currentSlot()) return setFailed("value of the wrong kind for a field");
  ++depth_;
}

void RecordFiller::endObject() {
  if (--depth_ == 0) complete_ = true;
  field_ = slots_.size();
}

void RecordFiller::beginArray() {
  if (depth_ == 0) return setFailed("cannot read a non-object into a record");
  if (currentSlot()) return setFailed("value of the wrong kind for a field");
  ++depth_;
}

void RecordFiller::endArray() { --depth_; }

void RecordFiller::key(std::string_view piece, bool last) {
  if (depth_ != 1) return;
  if (!keyTooLong_) {
    if (key_.size() + piece.size() > kMaxFieldKeyBytes) {
      keyTooLong_ = true;
    } else {
      key_.append(piece);
    }
  }
  if (!last) return;
  field_ = keyTooLong_ ? slots_.size() : fieldIndex(key_, slots_);
  key_.clear();
  keyTooLong_ = false;
}

void RecordFiller::string(std::string_view piece, bool last, bool ascii) {
  if (depth_ == 0) return setFailed("cannot read a non-object into a record");
  FieldSlot* slot = currentSlot();
  if (!slot) return;
  if (!slot->text) return setFailed("value of the wrong kind for an integer");
  if (!open_) {
    clear(*slot);
    open_ = true;
    // A string that goes on past this piece may be as long as the text: it
    // gets that room once (untouched room costs no memory), rather than
    // being copied each time it outgrows its buffer.
    if (!last && sizeHint_ <= keepLimit_) slot->text->reserve(sizeHint_);
  }
  kept_ += piece.size();
  if (kept_ > keepLimit_) return setFailed("record too large");
  // A large string of unknown length that goes on past this piece grows
  // eightfold rather than twofold: fewer copies, and room never written to
  // costs no memory.
  constexpr std::size_t kLargeString = 16'384;
  const std::size_t needed = slot->text->size() + piece.size();
  if (!last && needed > slot->text->capacity() && needed >= kLargeString) slot->text->reserve(needed * 8);
  slot->text->append(piece);
  if (!last) return;
  if (!ascii) sanitize(*slot->text);
  open_ = false;
}

void RecordFiller::number(std::string_view piece, bool last) {
  if (depth_ == 0) return setFailed("cannot read a non-object into a record");
  FieldSlot* slot = currentSlot();
  if (!slot) return;
  if (!slot->integer) return setFailed("value of the wrong kind for a text");
  if (number_.size() + piece.size() > kMaxIntegerChars) return setFailed("integer out of range");
  number_.append(piece);
  if (!last) return;
  if (number_.find_first_of(".eE") != std::string::npos) return setFailed("value of the wrong kind for an integer");
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), value);
  if (ec != std::errc{} || end != number_.data() + number_.size()) return setFailed("integer out of range");
  *slot->integer = value;
  number_.clear();
}

void RecordFiller::literal(Literal value) {
  if (depth_ == 0) {
    if (value != Literal::Null) return setFailed("cannot read a non-object into a record");
    complete_ = true;
    return;
  }
  FieldSlot* slot = currentSlot();
  if (!slot) return;
  // A null says nothing: the field keeps what an earlier member gave it, or
  // stays empty.
  if (value != Literal::Null) return setFailed("value of the wrong kind for a field");
}

class RecordReader::Events final : public json::Events {
 public:
  explicit Events(RecordFiller& filler) : filler_(filler) {}
  void beginObject() override { filler_.beginObject(); }
  void endObject() override { filler_.endObject(); }
  void beginArray() override { filler_.beginArray(); }
  void endArray() override { filler_.endArray(); }
  void key(std::string_view piece, bool last) override { filler_.key(piece, last); }
  void string(std::string_view piece, bool last, bool ascii) override { filler_.string(piece, last, ascii); }
  void number(std::string_view piece, bool last) override { filler_.number(piece, last); }
  void literal(Literal value) override { filler_.literal(value); }
  // The parse stops once the reading has failed.
  bool stopped() const override { return filler_.failed(); }

 private:
  RecordFiller& filler_;
};

RecordReader::RecordReader(std::span<FieldSlot> slots, Extent extent, std::size_t keepLimit, std::size_t sizeHint)
    : filler_(slots, keepLimit, sizeHint), events_(std::make_unique<Events>(filler_)), parser_(*events_, extent) {}

RecordReader::~RecordReader() = default;

void RecordReader::write(std::string_view bytes) { parser_.write(bytes); }

Result<void> RecordReader::finish() {
  const bool parsed = parser_.finish();
  if (filler_.failed()) return fail(filler_.error());
  if (!parsed) return fail("json: syntax error");
  return {};
}

}  // namespace wickerlane::json
