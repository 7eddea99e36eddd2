#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wickerlane::json {

enum class Extent { WholeText, FirstValue };

// Deepest nesting of arrays and objects accepted; far beyond any real
// document, and low enough that the nesting stack stays a few kilobytes.
inline constexpr std::size_t kMaxNestingDepth = 10'000;

enum class Literal : std::uint8_t { True, False, Null };

// What the parser finds, in the order of the text. Keys, strings and numbers
// arrive in pieces (a piece ends where an escape, the end of the bytes
// written so far or the value ends); `last` marks a value's final piece,
// which may be empty. String pieces have their escapes decoded and may hold
// invalid UTF-8 as it stood in the text; `ascii`, on a string's last piece,
// says that none of the string's own bytes was outside ASCII (its text is
// then valid UTF-8 as it stands). A piece is valid only during the call.
class Events {
 public:
  virtual void beginObject() = 0;
  virtual void endObject() = 0;
  virtual void beginArray() = 0;
  virtual void endArray() = 0;
  virtual void key(std::string_view piece, bool last) = 0;
  virtual void string(std::string_view piece, bool last, bool ascii) = 0;
  virtual void number(std::string_view piece, bool last) = 0;
  virtual void literal(Literal value) = 0;
  // True when the reader needs nothing more from the text: the parse stops
  // with the reader's verdict (used to give up early on a failed reading).
  virtual bool stopped() const { return false; }

 protected:
  ~Events() = default;
};

// A JSON parser that reads a text in pieces of any size and keeps nothing of
// it: its memory is the nesting stack (one byte a level) and a few bytes of
// an escape, whatever the text's length. Written here because Boost.JSON
// (1.81, what Debian 12 has) refuses two things that the program's reading
// rules accept and cannot be told otherwise: lone surrogate escapes (read
// here as U+FFFD) and exponents past what its number parser counts (any
// exponent is accepted here: numbers reach the readers as text). Otherwise
// it accepts exactly RFC 8259 JSON; invalid UTF-8 inside strings passes to
// the reader, which replaces it.
class Parser {
 public:
  explicit Parser(Events& events, Extent extent = Extent::WholeText, std::size_t maxDepth = kMaxNestingDepth);

  // Reads the next bytes of the text and returns how many it took: all of
  // them, except with Extent::FirstValue once the first value is complete
  // (it then stops in front of the first byte that is not white space).
  std::size_t write(std::string_view bytes);
  // The text has ended. True when it was one complete value (and, for
  // WholeText, nothing but white space after it) and the reader did not
  // stop the parse.
  bool finish();

  bool failed() const { return failed_; }
  // The top-level value is complete (white space may still follow).
  bool valueComplete() const { return state_ == State::Done; }

 private:
  enum class State : std::uint8_t {
    Value,
    FirstKeyOrEnd,
    Key,
    Colon,
    AfterValue,
    FirstValueOrEnd,
    String,
    Escape,
    Unicode,
    Minus,
    Zero,
    Integer,
    Dot,
    Fraction,
    ExponentMark,
    ExponentSign,
    Exponent,
    Literal,
    Done,
  };

  bool fail();
  void valueEnded();
  void flushEscaped();
  void emitString(std::string_view piece, bool last);
  void unicodeEscape(unsigned cp);
  bool numberEnds(char c);

  Events& events_;
  const Extent extent_;
  const std::size_t maxDepth_;
  State state_ = State::Value;
  bool failed_ = false;
  bool inKey_ = false;
  bool stringAscii_ = true;  // no byte of the current string's own was outside ASCII
  // Open containers: 'o' for an object, 'a' for an array.
  std::vector<char> stack_;
  // Decoded escapes not yet given to the reader.
  std::string escaped_;
  unsigned unicode_ = 0;        // the \u escape read so far
  unsigned unicodeDigits_ = 0;  // its hex digits read
  unsigned pendingHigh_ = 0;    // a high surrogate escape waiting for its low half
  std::string_view literalText_;  // the literal being matched
  std::size_t literalAt_ = 0;     // bytes of it matched
};

// True when `text` is one JSON value under the reading rules (WholeText).
bool isValidText(std::string_view text);

}  // namespace wickerlane::json
