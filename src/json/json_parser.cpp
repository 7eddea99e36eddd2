/*
 * Parses JSON text pushed in pieces of any size, turning it into calls on an Events object. Those
 * calls cover object and array boundaries, keys, strings, numbers and the three literals. `write`
 * runs a byte-level state machine with a stack of open containers, so a value may be split
 * anywhere between pieces. Strings and numbers then reach Events in several pieces, with the last
 * one flagged. `finish` closes a number that ends the text and succeeds only when one complete
 * value was read. A failure, or Events reporting stopped, is sticky: every later `write` and
 * `finish` fails.
 */
#include "json/json_parser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.h"
#include "common/utf8.h"

namespace wickerlane::json {
namespace {

// Only JSON's four whitespace bytes count.
bool isWhiteSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The comparison is unsigned, so UTF-8 bytes from 0x80 up do not end a string.
bool endsString(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// The first byte in [p, end) that ends a run of plain string bytes (a quote,
// a backslash or a control character), and whether the run is all ASCII.
// Strings are nearly all of a sealed item's text, so they are scanned
// sixteen bytes at a time.
struct Run {
  const char* stop;
  bool ascii;
};

// `high` gathers the top bit of each byte passed over, so the run is ASCII only when it stays
// zero.
Run scanString(const char* p, const char* end) {
  unsigned high = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // max(v, 0x1F) == 0x1F exactly when v <= 0x1F, as unsigned bytes.
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    // Each lane's top bit, that is, which of the sixteen bytes are non-ASCII.
    const auto highBits = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
      // Only bytes before the first hit count toward `high`. A hit at byte 5 gives mask bit 5 and
      // keeps the top bits of bytes 0 to 4 through 0x1F.
      const int at = __builtin_ctz(mask);
      high |= highBits & ((1u << at) - 1);
      return {p + at, high == 0};
    }
    high |= highBits;
  }
#endif
  while (p < end && !endsString(*p)) high |= static_cast<unsigned char>(*p++) & 0x80u;
  return {p, high == 0};
}

// Decoded escapes are handed on once this many have gathered.
constexpr std::size_t kEscapedFlushBytes = 1024;

}  // namespace

Parser::Parser(Events& events, Extent extent, std::size_t maxDepth)
    : events_(events), extent_(extent), maxDepth_(maxDepth) {}

// Returns false so that a caller can write `return fail()`.
bool Parser::fail() {
  failed_ = true;
  return false;
}

// Closing the outermost value ends the text. Otherwise a comma or a closing bracket must follow.
void Parser::valueEnded() { state_ = stack_.empty() ? State::Done : State::AfterValue; }

void Parser::emitString(std::string_view piece, bool last) {
  if (inKey_) {
    events_.key(piece, last);
  } else {
    // Whether a string is ASCII is reported only with its last piece, once the whole string has
    // been scanned.
    events_.string(piece, last, last && stringAscii_);
  }
}

// Buffered escapes go out before the plain bytes that follow them, which keeps the string's order.
void Parser::flushEscaped() {
  if (escaped_.empty()) return;
  emitString(escaped_, false);
  escaped_.clear();
}

void Parser::unicodeEscape(unsigned cp) {
  if (pendingHigh_ != 0) {
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      utf8::appendCodePoint(escaped_, 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (cp - 0xDC00));
      pendingHigh_ = 0;
      return;
    }
    utf8::appendCodePoint(escaped_, utf8::kReplacementChar);
    pendingHigh_ = 0;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    pendingHigh_ = cp;
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    utf8::appendCodePoint(escaped_, utf8::kReplacementChar);
  } else {
    utf8::appendCodePoint(escaped_, cp);
  }
}

// Returns how many bytes were consumed. That is the whole piece, including on failure, except when
// a FirstValue parser reaches text after its value.
std::size_t Parser::write(std::string_view bytes) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;
  // A number carried over from the previous piece continues from this piece's first byte.
  const char* numberStart = begin;  // where the number being read starts in these bytes
  if (failed_ || events_.stopped()) {
    fail();
    return bytes.size();
  }
  while (p < end) {
    switch (state_) {
      case State::Value: {
        const char c = *p;
        if (isWhiteSpace(c)) {
          ++p;
          break;
        }
        switch (c) {
          case '{':
          case '[':
            // The depth is checked before the push, so maxDepth 0 refuses any object or array.
            if (stack_.size() >= maxDepth_) return fail(), bytes.size();
            stack_.push_back(c == '{' ? 'o' : 'a');
            if (c == '{') {
              events_.beginObject();
              state_ = State::FirstKeyOrEnd;
            } else {
              events_.beginArray();
              state_ = State::FirstValueOrEnd;
            }
            break;
          case '"':
            inKey_ = false;
            stringAscii_ = true;
            state_ = State::String;
            break;
          case '-':
            numberStart = p;
            state_ = State::Minus;
            break;
          case '0':
            numberStart = p;
            state_ = State::Zero;
            break;
          case 't':
          case 'f':
          case 'n':
            // The literal's first letter is already matched here, so matching resumes at index 1.
            literalText_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
            literalAt_ = 1;
            state_ = State::Literal;
            break;
          default:
            // A value may start with a digit 1 to 9 here. Anything else fails, such as '+', '.',
            // or the ']' of a trailing comma in "[1,]".
            if (c < '1' || c > '9') return fail(), bytes.size();
            numberStart = p;
            state_ = State::Integer;
        }
        ++p;
        break;
      }
      case State::FirstValueOrEnd:
        if (isWhiteSpace(*p)) {
          ++p;
        } else if (*p == ']') {
          stack_.pop_back();
          events_.endArray();
          valueEnded();
          ++p;
        } else {
          // The byte is not consumed, so it is read again as the start of a value.
          state_ = State::Value;
        }
        break;
      case State::FirstKeyOrEnd:
      case State::Key:
        if (isWhiteSpace(*p)) {
          ++p;
        } else if (*p == '"') {
          inKey_ = true;
          state_ = State::String;
          ++p;
        } else if (*p == '}' && state_ == State::FirstKeyOrEnd) {
          stack_.pop_back();
          events_.endObject();
          valueEnded();
          ++p;
        } else {
          return fail(), bytes.size();
        }
        break;
      case State::Colon:
        if (isWhiteSpace(*p)) {
          ++p;
        } else if (*p == ':') {
          state_ = State::Value;
          ++p;
        } else {
          return fail(), bytes.size();
        }
        break;
      case State::AfterValue: {
        const char c = *p;
        if (isWhiteSpace(c)) {
          ++p;
          break;
        }
        // The stack is never empty here, because closing the outermost value leads to Done
        // instead.
        const bool inObject = stack_.back() == 'o';
        if (c == ',') {
          state_ = inObject ? State::Key : State::Value;
        } else if (c == (inObject ? '}' : ']')) {
          stack_.pop_back();
          if (inObject) {
            events_.endObject();
          } else {
            events_.endArray();
          }
          valueEnded();
          if (events_.stopped()) return fail(), bytes.size();
        } else {
          return fail(), bytes.size();
        }
        ++p;
        break;
      }
      case State::String: {
        // A pending high surrogate followed by anything other than an escape becomes U+FFFD.
        if (pendingHigh_ != 0 && *p != '\\') {
          utf8::appendCodePoint(escaped_, utf8::kReplacementChar);
          pendingHigh_ = 0;
        }
        const char* run = p;
        const Run scanned = scanString(p, end);
        p = scanned.stop;
        stringAscii_ = stringAscii_ && scanned.ascii;
        const std::string_view plain(run, static_cast<std::size_t>(p - run));
        // The piece ended inside the string. Plain bytes go out as a non-last piece, while escapes
        // and a pending surrogate are held for the next write.
        if (p == end) {
          if (!plain.empty()) {
            flushEscaped();
            emitString(plain, false);
          }
          break;
        }
        // Every string ends with exactly one last piece. That piece is the plain run, or else the
        // escape buffer, which may be empty, as for "".
        if (*p == '"') {
          if (!plain.empty()) {
            flushEscaped();
            emitString(plain, true);
          } else {
            emitString(escaped_, true);
            escaped_.clear();
          }
          ++p;
          if (inKey_) {
            state_ = State::Colon;
          } else {
            valueEnded();
            if (events_.stopped()) return fail(), bytes.size();
          }
        } else if (*p == '\\') {
          if (!plain.empty()) {
            flushEscaped();
            emitString(plain, false);
          }
          state_ = State::Escape;
          ++p;
        } else {
          // Control bytes below 0x20 must be escaped inside a string.
          return fail(), bytes.size();  // a raw control character
        }
        break;
      }
      case State::Escape: {
        const char c = *p++;
        char decoded;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            decoded = c;
            break;
          case 'b':
            decoded = '\b';
            break;
          case 'f':
            decoded = '\f';
            break;
          case 'n':
            decoded = '\n';
            break;
          case 'r':
            decoded = '\r';
            break;
          case 't':
            decoded = '\t';
            break;
          case 'u':
            unicode_ = 0;
            unicodeDigits_ = 0;
            state_ = State::Unicode;
            // `continue` skips the reset to State::String below, because four hex digits follow.
            continue;
          default:
            return fail(), bytes.size();
        }
        // A high surrogate followed by a simple escape such as \n becomes U+FFFD first.
        if (pendingHigh_ != 0) {
          utf8::appendCodePoint(escaped_, utf8::kReplacementChar);
          pendingHigh_ = 0;
        }
        escaped_.push_back(decoded);
        if (escaped_.size() >= kEscapedFlushBytes) flushEscaped();
        state_ = State::String;
        break;
      }
      case State::Unicode: {
        const int digit = ascii::hexValue(*p++);
        if (digit < 0) return fail(), bytes.size();
        // The four hex digits are read most significant first, so "00e9" gives 0xE9.
        unicode_ = unicode_ * 16 + static_cast<unsigned>(digit);
        if (++unicodeDigits_ == 4) {
          unicodeEscape(unicode_);
          if (escaped_.size() >= kEscapedFlushBytes) flushEscaped();
          state_ = State::String;
        }
        break;
      }
      case State::Minus:
        if (*p == '0') {
          state_ = State::Zero;
        } else if (isDigit(*p)) {
          state_ = State::Integer;
        } else {
          return fail(), bytes.size();
        }
        ++p;
        break;
      case State::Integer:
      case State::Fraction:
      case State::Exponent:
        while (p < end && isDigit(*p)) ++p;
        if (p == end) break;
        [[fallthrough]];
      case State::Zero:
        // '.' is allowed only after the integer part, and 'e' or 'E' anywhere but in the exponent.
        // For "01", the '1' ends the number "0" and then fails in AfterValue.
        if (*p == '.' && (state_ == State::Zero || state_ == State::Integer)) {
          state_ = State::Dot;
          ++p;
        } else if ((*p == 'e' || *p == 'E') && state_ != State::Exponent) {
          state_ = State::ExponentMark;
          ++p;
        } else {
          // The number ends in front of this byte, which is read again.
          events_.number(std::string_view(numberStart, static_cast<std::size_t>(p - numberStart)), true);
          valueEnded();
          if (events_.stopped()) return fail(), bytes.size();
        }
        break;
      case State::Dot:
        if (!isDigit(*p)) return fail(), bytes.size();
        state_ = State::Fraction;
        ++p;
        break;
      case State::ExponentMark:
        if (*p == '+' || *p == '-') {
          state_ = State::ExponentSign;
        } else if (isDigit(*p)) {
          state_ = State::Exponent;
        } else {
          return fail(), bytes.size();
        }
        ++p;
        break;
      case State::ExponentSign:
        if (!isDigit(*p)) return fail(), bytes.size();
        state_ = State::Exponent;
        ++p;
        break;
      case State::Literal:
        if (*p != literalText_[literalAt_]) return fail(), bytes.size();
        ++p;
        if (++literalAt_ == literalText_.size()) {
          events_.literal(literalText_[0] == 't' ? Literal::True : literalText_[0] == 'f' ? Literal::False
                                                                                         : Literal::Null);
          valueEnded();
          if (events_.stopped()) return fail(), bytes.size();
        }
        break;
      case State::Done:
        if (isWhiteSpace(*p)) {
          ++p;
        } else if (extent_ == Extent::FirstValue) {
          // Returns the offset of the first byte after the value and its whitespace. For "1 x"
          // that is 2.
          return static_cast<std::size_t>(p - begin);
        } else {
          return fail(), bytes.size();
        }
        break;
    }
  }
  // A number still open at the end of the piece is handed on as a non-last piece, even when it is
  // not yet complete, such as "-" or "1e".
  switch (state_) {
    case State::Minus:
    case State::Zero:
    case State::Integer:
    case State::Dot:
    case State::Fraction:
    case State::ExponentMark:
    case State::ExponentSign:
    case State::Exponent:
      // This avoids an empty piece when the number's last byte ended the previous piece.
      if (end > numberStart) {
        events_.number(std::string_view(numberStart, static_cast<std::size_t>(end - numberStart)), false);
      }
      break;
    default:
      break;
  }
  return bytes.size();
}

// A number that ends the text is closed with an empty last piece. An incomplete one, such as "-",
// "1." or "1e+", leaves the state short of Done and fails.
bool Parser::finish() {
  if (failed_) return false;
  switch (state_) {
    case State::Zero:
    case State::Integer:
    case State::Fraction:
    case State::Exponent:
      events_.number({}, true);
      valueEnded();
      break;
    default:
      break;
  }
  if (state_ != State::Done || events_.stopped()) return fail();
  return true;
}

namespace {

// Checks syntax and keeps nothing.
class NoEvents final : public Events {
 public:
  void beginObject() override {}
  void endObject() override {}
  void beginArray() override {}
  void endArray() override {}
  void key(std::string_view, bool) override {}
  void string(std::string_view, bool, bool) override {}
  void number(std::string_view, bool) override {}
  void literal(Literal) override {}
};

}  // namespace

// True only when the whole text parses as JSON under the Parser's default extent and depth. No
// values are kept.
bool isValidText(std::string_view text) {
  NoEvents events;
  Parser parser(events);
  parser.write(text);
  return parser.finish();
}

}  // namespace wickerlane::json
