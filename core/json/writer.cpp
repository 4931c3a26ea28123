/*
 * Renders JSON values as compact text appended to a caller's string. write_value dispatches on the
 * value's type and recurses into arrays and objects, while the scalar writers can also be called
 * directly. Text is copied in runs that are interrupted only where a byte class demands an escape
 * or a replacement, and decimals are laid out again from their shortest scientific form. No state
 * is kept between calls.
 */
#include "core/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/json/value.h"
#include "core/util/utf8.h"

namespace json::writer {

namespace {

// Up to this many digits before the point a decimal is written without an
// exponent (values below 1e16).
constexpr int kPlainDigits = 16;

// 0: written as is; 1: ASCII that needs an escape; 2: first byte of a
// multi-byte sequence (or a stray byte) that must be checked.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  // Entries not set below stay 0, which covers printable ASCII and also 0x7F.
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
  return table;
}();

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, 6);
    }
  }
}

// Length of the well-formed sequence starting at `p` (lead byte >= 0x80), or
// 0 when it is ill-formed.
std::size_t well_formed_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const std::size_t left = static_cast<std::size_t>(end - p);
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    // After 0xE0 a smaller second byte would be an overlong form; after 0xED a larger one would
    // encode a surrogate.
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;
    if (b0 == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    // The same kind of limit for four bytes: 0xF0 must not be overlong, and 0xF4 must not pass
    // U+10FFFF.
    if (b0 == 0xF0 && p[1] < 0x90) return 0;
    if (b0 == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void write_null(std::string& out) { out.append("null", 4); }

void write_flag(std::string& out, bool value) {
  if (value) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

void write_integer(std::string& out, std::int64_t value) {
  // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room and
  // its error code needs no test.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_count(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_decimal(std::string& out, double value) {
  if (!std::isfinite(value)) {
    write_null(out);
    return;
  }
  // Zero has no leading digit to place a point by, so it is handled apart; signbit is needed
  // because -0.0 compares equal to 0.
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form, "d.ddde[+-]xx".
  char sci[32];
  const char* sci_end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  char buf[40];
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; p < sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus sign, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), sci_end, exp);
  // kk is where the point falls among the digits: 12.5 is 1.25e+01, so digits 125, n = 3 and kk =
  // 2.
  const int kk = exp + 1;  // 10^(kk-1) <= |value| < 10^kk
  if (n <= kk && kk <= kPlainDigits) {
    // Whole values: 1200 has digits 12 and kk = 4, so two zeros are added, giving 1200.0.
    for (int i = 0; i < n; ++i) *o++ = digits[i];
    for (int i = n; i < kk; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (0 < kk && kk <= kPlainDigits) {
    for (int i = 0; i < kk; ++i) *o++ = digits[i];
    *o++ = '.';
    for (int i = kk; i < n; ++i) *o++ = digits[i];
  } else if (-5 < kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // Small values: 0.00012 has digits 12 and kk = -3, so three zeros follow the point.
    for (int i = kk; i < 0; ++i) *o++ = '0';
    for (int i = 0; i < n; ++i) *o++ = digits[i];
  } else {
    *o++ = digits[0];
    // A lone digit gets no point, so the result is 1e16 and not 1.e16.
    if (n > 1) {
      *o++ = '.';
      for (int i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    o = std::to_chars(o, buf + sizeof buf, kk - 1).ptr;
  }
  out.append(buf, o);
}

void write_text(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of bytes not yet copied
  while (p < end) {
    const std::uint8_t cls = kByteClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      // A well-formed sequence just extends the current run; an ill-formed one falls through to
      // the replacement below.
      if (const std::size_t len = well_formed_length(p, end)) {
        p += len;
        continue;
      }
    }
    // Everything accepted since the last interruption must go out before the escape or
    // replacement, or the order of the text would change.
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (cls == 1) {
      append_escape(out, *p++);
    } else {
      // Skip the maximal ill-formed subpart, as the UTF-8 decoder does.
      std::size_t pos =
          static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
      util::utf8::decode(text, pos);
      p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
      out.append("\xEF\xBF\xBD", 3);
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out.push_back('"');
}

// Calls itself once per nesting level, so stack use grows with the depth of the value.
void write_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::kNull:
      write_null(out);
      return;
    case Value::Type::kBool:
      write_flag(out, value.as_bool());
      return;
    case Value::Type::kUnsigned:
      write_count(out, value.as_unsigned());
      return;
    case Value::Type::kSigned:
      write_integer(out, value.as_signed());
      return;
    case Value::Type::kFloat:
      write_decimal(out, value.as_float());
      return;
    case Value::Type::kString:
      write_text(out, value.as_string());
      return;
    case Value::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& member : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        // Stored keys can hold any text, so they are escaped like strings, unlike record names,
        // which are checked at build time.
        write_text(out, member.key);
        out.push_back(':');
        write_value(out, member.value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace json::writer
