#pragma once

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

// The one JSON reader. Every JSON text the program reads (the pairing record,
// envelopes, stream events, the sign-in answer) goes through these rules:
//  - the text is exactly one value with only JSON white space around it, or,
//    with Extent::FirstValue, the first value and nothing looked at after it;
//  - an object member belongs to the field whose key it equals exactly, else
//    to the one it equals without regard to letter case (simple folding);
//  - a key given twice takes its last value; members naming no field are
//    ignored; null or absent leaves a field empty;
//  - a value of the wrong kind fails the whole reading (integers: only integer
//    literals within signed 64 bits);
//  - invalid UTF-8 and lone surrogate escapes in strings become U+FFFD;
//  - numbers of any size and exponent are accepted where no field reads them.
namespace wickerlane::json {

enum class Extent { WholeText, FirstValue };

// Deepest nesting of arrays and objects accepted; far beyond any real
// document, and low enough that nothing deep can exhaust the stack.
inline constexpr std::size_t kMaxNestingDepth = 10'000;

[[nodiscard]] Result<boost::json::value> parseValue(std::string_view text,
                                                    Extent extent = Extent::WholeText);

// True when `key` names the field `fieldKey`, compared without regard to
// letter case. Field keys are ASCII.
bool keyFoldEquals(std::string_view key, std::string_view fieldKey);

// Reads a JSON string into `out` (invalid UTF-8 replaced); null leaves `out`
// as it is; any other kind fails.
[[nodiscard]] Result<void> readText(const boost::json::value& v, std::string& out);

// Reads an integer literal within signed 64 bits; null leaves `out`; a string,
// a fraction, an exponent or an out-of-range number fails.
[[nodiscard]] Result<void> readInt64(const boost::json::value& v, std::int64_t& out);

// One field of a flat record: its JSON key and where it lives.
template <class Record>
struct Field {
  std::string_view key;
  std::variant<std::string Record::*, std::int64_t Record::*> member;
};

// Index of the field that `key` belongs to, or N when it names none.
template <class Record, std::size_t N>
std::size_t fieldIndex(std::string_view key, const std::array<Field<Record>, N>& fields) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return i;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (keyFoldEquals(key, fields[i].key)) return i;
  }
  return N;
}

// Reads an object (or null, which sets nothing) into a fresh record.
template <class Record, std::size_t N>
[[nodiscard]] Result<Record> readRecord(const boost::json::value& v,
                                        const std::array<Field<Record>, N>& fields) {
  Record record{};
  if (v.is_null()) return record;
  const auto* object = v.if_object();
  if (!object) return fail("json: cannot read a non-object into a record");
  for (const auto& member : *object) {
    const std::size_t index = fieldIndex(member.key(), fields);
    if (index == N) continue;
    auto assigned = std::visit(
        [&](auto pointer) -> Result<void> {
          auto& target = record.*pointer;
          if constexpr (std::is_same_v<std::decay_t<decltype(target)>, std::string>) {
            return readText(member.value(), target);
          } else {
            return readInt64(member.value(), target);
          }
        },
        fields[index].member);
    if (!assigned) return fail(assigned.error());
  }
  return record;
}

template <class Record, std::size_t N>
[[nodiscard]] Result<Record> readRecord(std::string_view text,
                                        const std::array<Field<Record>, N>& fields,
                                        Extent extent = Extent::WholeText) {
  auto value = parseValue(text, extent);
  if (!value) return fail(value.error());
  return readRecord(*value, fields);
}

}  // namespace wickerlane::json
