#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "json/json_parser.h"

// The one JSON reader. Every JSON text the program reads (the pairing record,
// envelopes, stream events, the sign-in answer) goes through these rules:
//  - the text is exactly one value with only JSON white space around it, or,
//    with Extent::FirstValue, the first value and nothing looked at after it;
//  - an object member belongs to the field whose key it equals exactly, else
//    to the one it equals without regard to letter case (simple folding);
//  - members are read in the order of the text, each one that belongs to a
//    field assigns it (so a key given twice takes its last value, and a value
//    of the wrong kind in either occurrence fails); members naming no field
//    are checked for syntax and skipped; null or absent leaves a field as it
//    is (empty, unless an earlier member gave it a value);
//  - a value of the wrong kind fails the whole reading (integers: only integer
//    literals within signed 64 bits);
//  - invalid UTF-8 and lone surrogate escapes in strings become U+FFFD;
//  - numbers of any size and exponent are accepted where no field reads them.
// Records are filled straight from the parser's events: reading a text keeps
// only what its fields keep, whatever else the text holds.
namespace wickerlane::json {

// True when `key` names the field `fieldKey`, compared without regard to
// letter case. Field keys are ASCII.
bool keyFoldEquals(std::string_view key, std::string_view fieldKey);

// One field of a flat record: its JSON key and where it lives.
template <class Record>
struct Field {
  std::string_view key;
  std::variant<std::string Record::*, std::int64_t Record::*> member;
};

// A field bound to one record being filled.
struct FieldSlot {
  std::string_view key;
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
};

// Index of the slot that `key` belongs to, or slots.size() when it names none.
std::size_t fieldIndex(std::string_view key, std::span<const FieldSlot> slots);

// Fills the slots of one record from the events of one JSON value (an object,
// or null for a record with every field empty). Fed by an Events adapter or
// by a reader of a larger text that holds records (the inbox listing).
class RecordFiller {
 public:
  // Strings kept beyond `keepLimit` bytes fail the reading. A string that
  // arrives in several pieces gets room for `sizeHint` bytes at once (the
  // length of the whole text, when known), so that it grows without being
  // copied.
  RecordFiller(std::span<FieldSlot> slots, std::size_t keepLimit, std::size_t sizeHint = 0);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view piece, bool last);
  void string(std::string_view piece, bool last, bool ascii);
  void number(std::string_view piece, bool last);
  void literal(Literal value);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // The value has ended (and not failed).
  bool complete() const { return complete_ && !failed(); }

 private:
  void setFailed(std::string_view why);
  FieldSlot* currentSlot();
  void clear(FieldSlot& slot);

  std::span<FieldSlot> slots_;
  const std::size_t keepLimit_;
  const std::size_t sizeHint_;
  std::size_t depth_ = 0;  // 1 inside the record's object
  std::size_t field_;      // the slot the current member belongs to, or slots_.size()
  bool open_ = false;      // a string of the current field is being read
  bool keyTooLong_ = false;
  bool complete_ = false;
  std::size_t kept_ = 0;
  std::string key_;     // the current key, at the record's own level
  std::string number_;  // the current number, when a field reads it
  std::string error_;
};

// Reads one record from a text given in pieces of any size.
class RecordReader {
 public:
  RecordReader(std::span<FieldSlot> slots, Extent extent = Extent::WholeText,
               std::size_t keepLimit = std::numeric_limits<std::size_t>::max(), std::size_t sizeHint = 0);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();

  void write(std::string_view bytes);
  // The text has ended: whether the record was read.
  [[nodiscard]] Result<void> finish();

 private:
  class Events;
  RecordFiller filler_;
  std::unique_ptr<Events> events_;
  Parser parser_;
};

// Binds the fields to one record.
template <class Record, std::size_t N>
std::array<FieldSlot, N> bindFields(Record& record, const std::array<Field<Record>, N>& fields) {
  std::array<FieldSlot, N> slots;
  for (std::size_t i = 0; i < N; ++i) {
    slots[i].key = fields[i].key;
    std::visit(
        [&](auto pointer) {
          auto& target = record.*pointer;
          if constexpr (std::is_same_v<std::decay_t<decltype(target)>, std::string>) {
            slots[i].text = &target;
          } else {
            slots[i].integer = &target;
          }
        },
        fields[i].member);
  }
  return slots;
}

template <class Record, std::size_t N>
[[nodiscard]] Result<Record> readRecord(std::string_view text, const std::array<Field<Record>, N>& fields,
                                        Extent extent = Extent::WholeText) {
  Record record{};
  auto slots = bindFields(record, fields);
  RecordReader reader(slots, extent);
  reader.write(text);
  if (auto read = reader.finish(); !read) return fail(read.error());
  return record;
}

}  // namespace wickerlane::json
