/*
 * Parses JSON text by recursive descent in one forward pass over a cursor, i_, that the parse
 * methods share. On success a method leaves the cursor just past what it consumed; on failure it
 * records a message and byte offset and returns false, which callers hand straight up, so the
 * first failure is the one reported. The offset becomes a position only in error(), which has
 * meaning only after a failed parse. Neither cursor nor depth is reset, so a Parser serves one
 * document.
 */
#include "core/json/reader.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "core/util/utf8.h"

namespace json::reader {

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kHexEscapeEnd = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes that end the plain run of a string: '"', '\\' and controls.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit; parse_hex4 tests for it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal exponent of the leading non-zero digit of a number text (0 for
// 1.5, -4 for 0.00012), with the explicit exponent added; very negative when
// every digit is zero. Saturates instead of overflowing.
std::int64_t magnitude_of(std::string_view number) {
  // The search for a non-zero digit must stop at the exponent, or 0e5 would pass for non-zero.
  // Without an exponent mantissa_end is npos and substr takes the whole text.
  const std::size_t mantissa_end = number.find_first_of("eE");
  if (number.substr(0, mantissa_end).find_first_of("123456789") == std::string_view::npos) {
    return std::numeric_limits<std::int64_t>::min();
  }
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;
  // Below one, the zeros after the point are counted down: 0.00012 passes three, giving -3, and
  // the last decrement makes it -4.
  if (number[i] == '0') {
    ++i;
    if (i < number.size() && number[i] == '.') {
      ++i;
      while (i < number.size() && number[i] == '0') {
        --magnitude;
        ++i;
      }
    }
    --magnitude;
  } else {
    // One less than the number of integer digits: 123.4 counts 3 and yields 2.
    while (i < number.size() && is_digit(number[i])) {
      ++magnitude;
      ++i;
    }
    --magnitude;
  }
  if (mantissa_end == std::string_view::npos) return magnitude;
  std::size_t j = mantissa_end + 1;
  const bool negative = number[j] == '-';
  if (number[j] == '-' || number[j] == '+') ++j;
  std::int64_t exponent = 0;
  for (; j < number.size(); ++j) {
    // No more digits are added once the exponent reaches 1'000'000'000, so it stays below ten
    // times that and the sum below cannot overflow, however long the exponent is.
    if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[j] - '0');
  }
  return magnitude + (negative ? -exponent : exponent);
}

class Parser {
 public:
  // The text is viewed, not copied, so it must outlive the Parser, including the call to error().
  explicit Parser(std::string_view text) : text_(text), s_(text.data()), n_(text.size()) {}

  bool parse_document(Value& out) {
    if (!parse_value(out)) return false;
    skip_white_space();
    if (i_ < n_) return fail_peek(kTrailingCharacters);
    return true;
  }

  Error error() const {
    return Error::json(std::string(message_), position_at(text_, error_offset_));
  }

 private:
  bool fail_at(std::string_view message, std::size_t offset) {
    message_ = message;
    error_offset_ = offset;
    return false;
  }
  // The character at i_ was looked at and refused: point just after it.
  bool fail_peek(std::string_view message) { return fail_at(message, i_ < n_ ? i_ + 1 : n_); }
  // For failures where i_ is already past the offending bytes or at the end of the text; the extra
  // step of fail_peek would point one too far.
  bool fail_here(std::string_view message) { return fail_at(message, i_); }

  void skip_white_space() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++i_;
    }
  }

  bool parse_value(Value& out) {
    skip_white_space();
    if (i_ == n_) return fail_peek(kEofValue);
    // Taken after the white space, so that the span covers just the value's own text, with its
    // quotes or brackets.
    const std::size_t begin = i_;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = Value();
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = Value::boolean(true);
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = Value::boolean(false);
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!parse_number(out)) return false;
        break;
      case '"': {
        ++i_;
        std::string text;
        if (!parse_string(text)) return false;
        out = Value::string(std::move(text));
        break;
      }
      case '[':
        // Tested before entering: with 128 containers open, the next bracket is refused while the
        // cursor is still on it. This bounds the recursion through parse_array and parse_object.
        if (depth_ == kMaxDepth) return fail_peek(kRecursionLimit);
        ++depth_;
        ++i_;
        if (!parse_array(out)) return false;
        --depth_;
        break;
      case '{':
        if (depth_ == kMaxDepth) return fail_peek(kRecursionLimit);
        ++depth_;
        ++i_;
        if (!parse_object(out)) return false;
        --depth_;
        break;
      default:
        return fail_peek(kExpectedValue);
    }
    // The end is known only here, after the branch above has assigned out anew.
    out.set_text_span(begin, i_);
    return true;
  }

  // Matches what follows the first letter of null, true or false. A character is consumed before
  // it is compared, so "nuxl" fails at offset 3, just after the x. What follows the word is left
  // to the caller: "nullx" fails as trailing characters.
  bool parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ == n_) return fail_here(kEofValue);
      if (s_[i_++] != expected) return fail_here(kExpectedIdent);
    }
    return true;
  }

  bool parse_array(Value& out) {
    Value::Array elements;
    skip_white_space();
    if (i_ == n_) return fail_peek(kEofList);
    if (s_[i_] != ']') {
      for (;;) {
        // Parsed in place. The reference stays valid during the recursion because each nested
        // array fills its own local list.
        if (!parse_value(elements.emplace_back())) return false;
        skip_white_space();
        if (i_ == n_) return fail_peek(kEofList);
        const char c = s_[i_];
        if (c == ']') break;
        if (c != ',') return fail_peek(kExpectedListEnd);
        ++i_;
        // After a comma, the end of the text is reported as a missing value instead of an open
        // list, and a closing bracket as a trailing comma.
        skip_white_space();
        if (i_ == n_) return fail_peek(kEofValue);
        if (s_[i_] == ']') return fail_peek(kTrailingComma);
      }
    }
    // The empty list and the loop's break both arrive with the cursor on the closing bracket.
    ++i_;
    out = Value::array(std::move(elements));
    return true;
  }

  bool parse_object(Value& out) {
    Value::Object members;
    skip_white_space();
    if (i_ == n_) return fail_peek(kEofObject);
    if (s_[i_] != '}') {
      // The opening quote is checked here for the first key and at the loop's end for later ones,
      // so each pass starts on a quote.
      if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
      for (;;) {
        ++i_;  // the key's opening quote
        // Keys are not compared here: a repeated key becomes another member, in text order.
        Member& member = members.emplace_back();
        if (!parse_string(member.key)) return false;
        skip_white_space();
        // Taken after the white space behind the key, so it is the colon's offset: 5, not 4, in
        // {"a" :1}.
        member.key_end = i_;
        if (i_ == n_) return fail_peek(kEofObject);
        if (s_[i_] != ':') return fail_peek(kExpectedColon);
        ++i_;
        if (!parse_value(member.value)) return false;
        skip_white_space();
        if (i_ == n_) return fail_peek(kEofObject);
        const char c = s_[i_];
        if (c == '}') break;
        if (c != ',') return fail_peek(kExpectedObjectEnd);
        ++i_;
        skip_white_space();
        if (i_ == n_) return fail_peek(kEofValue);
        if (s_[i_] == '}') return fail_peek(kTrailingComma);
        if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
      }
    }
    ++i_;
    out = Value::object(std::move(members));
    return true;
  }

  // i_ is just after the opening quote.
  bool parse_string(std::string& out) {
    unsigned char seen = 0;  // OR of the plain bytes, to spot non-ASCII
    // Plain bytes are copied a run at a time; run marks the first byte not yet copied and has to
    // move past each escape, or the escape's raw text would be appended too.
    std::size_t run = i_;
    for (;;) {
      // The cast is needed because char may be signed, and bytes from 0x80 up would then give a
      // negative index.
      while (i_ < n_ && !kStringStop[static_cast<unsigned char>(s_[i_])]) {
        seen |= static_cast<unsigned char>(s_[i_]);
        ++i_;
      }
      if (i_ == n_) return fail_at(kEofString, n_);
      out.append(s_ + run, i_ - run);
      // The stopping byte is consumed before it is judged, so a control character is reported just
      // after itself.
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') return fail_here(kControlCharacter);
      if (!parse_escape(out)) return false;
      run = i_;
    }
    // Escapes always decode to well-formed text, so only raw bytes can fail.
    if ((seen & 0x80) != 0 && !util::utf8::is_valid(out)) return fail_here(kInvalidCodePoint);
    return true;
  }

  bool parse_escape(std::string& out) {
    if (i_ == n_) return fail_at(kEofString, n_);
    switch (s_[i_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail_here(kInvalidEscape);
    }
  }

  bool parse_hex4(std::uint32_t& value) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail_at(kEofString, n_);
    }
    value = 0;
    // All four characters are consumed before the verdict, so the failure points after the group
    // whichever digit was bad.
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(s_[i_ + k]);
      valid = valid && digit >= 0;
      value = (value << 4) | static_cast<std::uint32_t>(digit & 0xF);
    }
    i_ += 4;
    return valid || fail_here(kInvalidEscape);
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    // A trail surrogate standing first gets the same message as a lead surrogate followed by the
    // wrong unit.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here(kLoneSurrogate);
    if (unit < 0xD800 || unit > 0xDBFF) {
      util::utf8::append(out, unit);
      return true;
    }
    // A lead surrogate must be followed at once by "\u" and a trail surrogate.
    for (const char expected : {'\\', 'u'}) {
      if (i_ == n_) return fail_at(kEofString, n_);
      if (s_[i_++] != expected) return fail_here(kHexEscapeEnd);
    }
    std::uint32_t trail = 0;
    if (!parse_hex4(trail)) return false;
    if (trail < 0xDC00 || trail > 0xDFFF) return fail_here(kLoneSurrogate);
    // For example D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    util::utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
    return true;
  }

  bool parse_number(Value& out) {
    const std::size_t begin = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ == n_) return fail_here(kEofValue);
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      // No digit may follow a leading zero: 01 is refused, while 0, 0.5 and 0e1 go on with a
      // significand of 0.
      if (i_ < n_ && is_digit(s_[i_])) return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      for (; i_ < n_ && is_digit(s_[i_]); ++i_) {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap silently. At prefix
        // 1844674407370955161 the digit 5 still fits, giving the 64-bit maximum; for the digit 6
        // the limit drops to 1844674407370955160 and the number becomes a float. The wrapped
        // significand is not used after that.
        if (significand > (kMax - digit) / 10) is_float = true;  // beyond 64 bits
        significand = significand * 10 + digit;
      }
    } else {
      return fail_here(kInvalidNumber);
    }
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      const std::size_t digits = i_;
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
      // The point needs a digit after it: "1." at the end of the text is an early end, "1.x" an
      // invalid number.
      if (i_ == digits) return i_ < n_ ? fail_peek(kInvalidNumber) : fail_at(kEofValue, n_);
      is_float = true;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ == n_) return fail_here(kEofValue);
      if (!is_digit(s_[i_++])) return fail_here(kInvalidNumber);
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
      is_float = true;
    }
    if (!is_float) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        out = Value::count(significand);
        return true;
      }
      if (significand != 0 && significand <= kMinMagnitude) {
        // Negated while unsigned, because 2^63 has no positive std::int64_t. So
        // -9223372036854775808 is still an integer, and one less becomes a float.
        out = Value::integer(static_cast<std::int64_t>(0 - significand));
        return true;
      }
      // "-0" and integers below the 64-bit range are floats.
    }
    // The conversion rereads the source text, sign and exponent included, so it rounds from all
    // the digits and does not depend on the locale.
    const std::string_view number = text_.substr(begin, i_ - begin);
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      // from_chars gives the same code for too large and too small and leaves value untouched, so
      // the magnitude decides: 1e400 yields 400 and fails, 1e-400 yields -400 and becomes a zero
      // that keeps its sign.
      if (magnitude_of(number) > 0) return fail_here(kNumberOutOfRange);
      value = negative ? -0.0 : 0.0;
    }
    out = Value::floating(value);
    return true;
  }

  // s_ and n_ are the same text taken apart for the scanning loops; text_ serves substr and the
  // position lookup.
  std::string_view text_;
  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string_view message_;
  std::size_t error_offset_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  Parser parser(text);
  Value value;
  if (!parser.parse_document(value)) return parser.error();
  return value;
}

}  // namespace json::reader
