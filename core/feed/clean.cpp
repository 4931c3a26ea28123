/*
 * Turns the bytes of a document into UTF-8 text and then mends that text for an XML parser.
 * decode_to_utf8 picks an encoding from a byte order mark, the content type, the XML declaration
 * or the detector, in that order, and decode_as converts with it, mostly through ICU. Encodings
 * pass between the functions as the names in the tables here, which are views of string literals
 * and so outlive the input they were found in. fix_entities expects text that is already UTF-8: it
 * removes characters XML forbids, corrects the declared encoding and repairs ampersands. Apart
 * from constant tables, no state is kept between calls.
 */
#include "core/feed/clean.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::clean {
namespace {

// One row of the label table: many labels that lead to one name. Labels are written in lower case
// because encoding_for_label lowers its input before the lookup; one with a capital letter would
// never match.
struct LabelGroup {
  std::string_view name;  // WHATWG encoding name
  std::initializer_list<std::string_view> labels;
};

// The encodings a browser decodes and their labels, so that a charset a page
// names resolves here as it would there ("latin1" is windows-1252).
const std::unordered_map<std::string_view, std::string_view>& label_table() {
  // Built once, on the first call, and never freed, so the returned reference holds until the
  // process ends. The views in the map point at string literals, not at the groups they are copied
  // from.
  static const auto* table = [] {
    static const LabelGroup kGroups[] = {
        {"UTF-8",
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
          "x-unicode20utf8"}},
        {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
        {"ISO-8859-2",
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
          "iso_8859-2:1987", "l2", "latin2"}},
        {"ISO-8859-3",
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
          "iso_8859-3:1988", "l3", "latin3"}},
        {"ISO-8859-4",
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
          "iso_8859-4:1988", "l4", "latin4"}},
        {"ISO-8859-5",
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
          "iso_8859-5", "iso_8859-5:1988"}},
        {"ISO-8859-6",
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
          "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
          "iso_8859-6", "iso_8859-6:1987"}},
        {"ISO-8859-7",
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
          "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
        {"ISO-8859-8",
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
        {"ISO-8859-10",
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
        {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
        {"ISO-8859-15",
         {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {"ISO-8859-16", {"iso-8859-16"}},
        {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {"KOI8-U", {"koi8-ru", "koi8-u"}},
        {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {"windows-874",
         {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
        {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
        {"windows-1252",
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
          "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
          "us-ascii", "windows-1252", "x-cp1252"}},
        {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
        {"windows-1254",
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
          "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
        {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
        {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
        {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
        {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {"GBK",
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
          "iso-ir-58", "x-gbk"}},
        {"gb18030", {"gb18030"}},
        {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
        {"Shift_JIS",
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
          "x-sjis"}},
        {"EUC-KR",
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
          "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
        {"replacement",
         {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
          "replacement"}},
        {"UTF-16BE", {"unicodefffe", "utf-16be"}},
        {"UTF-16LE",
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
        {"x-user-defined", {"x-user-defined"}},
    };
    auto* map = new std::unordered_map<std::string_view, std::string_view>();
    for (const LabelGroup& group : kGroups) {
      // emplace keeps an existing entry, so a label listed under two groups would resolve to the
      // earlier one.
      for (std::string_view label : group.labels) map->emplace(label, group.name);
    }
    return map;
  }();
  return *table;
}

// ICU's converter for a WHATWG encoding whose decoder ICU has. The
// browser's GBK decoder is its gb18030 decoder, and its Big5, Shift_JIS and
// EUC-KR are the extended Windows/HKSCS tables.
const char* icu_converter_name(std::string_view encoding) {
  // A name without a row gives nullptr, which decode_as takes as UTF-8. "UTF-8", "replacement" and
  // "x-user-defined" have no row because decode_as deals with them without ICU. ISO-8859-8-I
  // shares the ISO-8859-8 converter: the two differ in text direction, not in what the bytes mean.
  static const std::unordered_map<std::string_view, const char*> kIcu = {
      {"IBM866", "ibm-866"},
      {"ISO-8859-2", "ISO-8859-2"},
      {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"},
      {"ISO-8859-5", "ISO-8859-5"},
      {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"},
      {"ISO-8859-8", "ISO-8859-8"},
      {"ISO-8859-8-I", "ISO-8859-8"},
      {"ISO-8859-10", "ISO-8859-10"},
      {"ISO-8859-13", "ISO-8859-13"},
      {"ISO-8859-14", "ISO-8859-14"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"ISO-8859-16", "ISO-8859-16"},
      {"KOI8-R", "KOI8-R"},
      {"KOI8-U", "KOI8-U"},
      {"macintosh", "macos-0_2-10.2"},
      {"windows-874", "windows-874"},
      {"windows-1250", "windows-1250"},
      {"windows-1251", "windows-1251"},
      {"windows-1252", "windows-1252"},
      {"windows-1253", "windows-1253"},
      {"windows-1254", "windows-1254"},
      {"windows-1255", "windows-1255"},
      {"windows-1256", "windows-1256"},
      {"windows-1257", "windows-1257"},
      {"windows-1258", "windows-1258"},
      {"x-mac-cyrillic", "macos-7_3-10.2"},
      {"GBK", "gb18030"},
      {"gb18030", "gb18030"},
      {"Big5", "Big5-HKSCS"},
      {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
      {"Shift_JIS", "windows-31j"},
      {"EUC-KR", "windows-949"},
      {"UTF-16BE", "UTF-16BE"},
      {"UTF-16LE", "UTF-16LE"},
      // Not WHATWG encodings: only the detector names them (see kDetected).
      {"IBM852", "ibm-852"},
      {"IBM855", "ibm-855"},
      {"x-mac-ce", "macos-29-10.2"},
      {"EUC-TW", "EUC-TW"},
      {"UTF-32", "UTF-32"},
      {"UTF-32BE", "UTF-32BE"},
      {"UTF-32LE", "UTF-32LE"},
  };
  auto it = kIcu.find(encoding);
  return it == kIcu.end() ? nullptr : it->second;
}

// The white space the WHATWG strips around a label: form feed counts, vertical tab does not.
bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

using util::ascii_lower;

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// nullopt when ICU lacks the converter (its data may leave some out).
std::optional<std::string> icu_decode(std::string_view bytes, const char* converter_name) {
  // The converter already carries write_replacement, so malformed bytes become U+FFFD and do not
  // end the conversion.
  Converter converter = open_converter(converter_name);
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;

  std::u16string utf16;
  // Only a first guess at the size. The loop below doubles the buffer whenever it fills, and the
  // extra 16 units keep it above zero for empty input, so doubling always makes it grow.
  utf16.resize(bytes.size() + 16);
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  std::size_t written = 0;
  for (;;) {
    // The target pointers are worked out anew on every pass because resize may move the buffer;
    // `written` is what carries the position across. `source` is advanced by ICU itself, so a
    // later pass goes on where the last one stopped.
    UChar* target = reinterpret_cast<UChar*>(utf16.data()) + written;
    UChar* target_end = reinterpret_cast<UChar*>(utf16.data()) + utf16.size();
    // An overflow counts as a failure code, and ICU functions return at once when handed one, so
    // the status has to be cleared before each call.
    status = U_ZERO_ERROR;
    // The flush argument is true because the whole input is present: a character cut off at the
    // end is then reported to the callback rather than held back for more bytes.
    ucnv_toUnicode(converter.get(), &target, target_end, &source, source_end, nullptr, true,
                   &status);
    written = target - reinterpret_cast<UChar*>(utf16.data());
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      utf16.resize(utf16.size() * 2);
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    break;
  }

  std::string out;
  // One UTF-16 unit needs at most three bytes of UTF-8. A surrogate pair takes two units and four
  // bytes, which fits in the six set aside for it, so this call needs no retry; the resize to
  // `length` below cuts off the rest.
  out.resize(written * 3);
  int32_t length = 0;
  status = U_ZERO_ERROR;
  // U+FFFD stands in for any unpaired surrogate, which UTF-8 cannot express.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(utf16.data()), static_cast<int32_t>(written),
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(length);
  return out;
}

// Always gives a text, whatever the name. An encoding with no ICU converter, or one whose
// conversion fails, falls through to the last line, where the bytes are read as UTF-8 and repaired
// if invalid. The name must be spelled as in the tables: "latin1" is a label and would be read as
// UTF-8 here.
std::string decode_as(std::string_view bytes, std::string_view encoding) {
  // The WHATWG replacement decoder discards the content: a body of any length above zero becomes a
  // single U+FFFD.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\uFFFD");
  if (encoding == "x-user-defined") {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
      // ASCII bytes stand for themselves and the upper half moves to the private use area: 0x80
      // becomes U+F780 and 0xFF becomes U+F7FF.
      util::utf8::append(out, b < 0x80 ? char32_t{b} : char32_t{0xF780} + (b - 0x80));
    }
    return out;
  }
  if (encoding != "UTF-8") {
    if (const char* name = icu_converter_name(encoding)) {
      if (auto decoded = icu_decode(bytes, name)) return std::move(*decoded);
    }
  }
  return util::utf8::is_valid(bytes) ? std::string(bytes) : util::utf8::to_valid(bytes);
}

// Goes through the parts between semicolons and returns the first charset whose label is known; an
// unknown one is passed over and the search goes on. For `text/html; charset="ISO-8859-1"` the
// second part yields the label iso-8859-1, hence windows-1252. The result is a view into the label
// table, not into the local `piece`.
std::optional<std::string_view> encoding_from_content_type(std::string_view content_type) {
  std::size_t start = 0;
  // `start` may equal the size, which gives one last empty part; the step to end + 1 then goes
  // beyond the size and ends the loop.
  while (start <= content_type.size()) {
    std::size_t end = content_type.find(';', start);
    if (end == std::string_view::npos) end = content_type.size();
    std::string piece = ascii_lower(util::utf8::trim(content_type.substr(start, end - start)));
    if (starts_with(piece, "charset=")) {
      std::string_view label = std::string_view(piece).substr(8);
      while (!label.empty() && (label.front() == '"' || label.front() == '\'')) {
        label.remove_prefix(1);
      }
      while (!label.empty() && (label.back() == '"' || label.back() == '\'')) {
        label.remove_suffix(1);
      }
      if (auto encoding = encoding_for_label(label)) return encoding;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Reads the declaration as ASCII before the encoding is known, which works for encodings that keep
// ASCII bytes as they are. Looks no further than 512 bytes, and gives nullopt when any piece is
// absent or the label is unknown, so that decode_to_utf8 moves on to the detector.
std::optional<std::string_view> encoding_from_xml_declaration(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::size_t skip = 0;
  while (skip < head.size() && (head[skip] == '\t' || head[skip] == '\n' || head[skip] == '\r' ||
                                head[skip] == ' ' || head[skip] == '\xEF')) {
    ++skip;
  }
  std::string_view window = head.substr(skip);
  if (!starts_with(window, "<?xml")) return std::nullopt;
  // Ends the search at the close of the declaration, so the word "encoding" in the document itself
  // is not taken for the attribute.
  if (std::size_t close = window.find("?>"); close != std::string_view::npos) {
    window = window.substr(0, close);
  }
  if (window.size() < 8) return std::nullopt;
  std::size_t pos = window.find("encoding");
  if (pos == std::string_view::npos) return std::nullopt;
  pos = window.find('=', pos + 8);
  if (pos == std::string_view::npos) return std::nullopt;
  pos = window.find_first_of("\"'", pos + 1);
  if (pos == std::string_view::npos) return std::nullopt;
  // The value ends at the same kind of quote that opened it. In `encoding='koi8-r'` the text
  // between the two is koi8-r, which resolves to KOI8-R.
  std::size_t end = window.find(window[pos], pos + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return encoding_for_label(window.substr(pos + 1, end - pos - 1));
}

// What each answer of uchardet (0.0.7, and the Unicode names later releases
// add) is decoded as: the WHATWG encoding of that character set, where there
// is one, or else ICU's decoder of the set itself. Its names are not labels a
// browser knows ("UHC" is the Windows superset that the WHATWG calls EUC-KR).
struct Detected {
  std::string_view answer;    // as uchardet spells it
  std::string_view encoding;  // empty: decoded as UTF-8
};
// Searched from top to bottom by encoding_for_detected, ignoring case. A name in the second column
// needs a row in icu_converter_name unless it is UTF-8; without one, decode_as would read the body
// as UTF-8.
constexpr Detected kDetected[] = {
    {"ASCII", "windows-1252"},
    {"UTF-8", "UTF-8"},
    {"UTF-16", "UTF-16LE"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
    {"UTF-32", "UTF-32"},
    {"UTF-32BE", "UTF-32BE"},
    {"UTF-32LE", "UTF-32LE"},
    // UCS-4 in the two unusual byte orders: no decoder has them.
    {"X-ISO-10646-UCS-4-3412", ""},
    {"X-ISO-10646-UCS-4-2143", ""},
    {"BIG5", "Big5"},
    {"EUC-TW", "EUC-TW"},
    {"GB18030", "gb18030"},
    // The three 7-bit escape encodings only ever describe bodies that are
    // valid UTF-8, which never reach the detector; the WHATWG sends their
    // labels to its replacement decoder, which would keep nothing.
    {"HZ-GB-2312", ""},
    {"ISO-2022-CN", ""},
    {"ISO-2022-KR", ""},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"EUC-JP", "EUC-JP"},
    {"SHIFT_JIS", "Shift_JIS"},
    {"EUC-KR", "EUC-KR"},
    {"UHC", "EUC-KR"},
    {"IBM852", "IBM852"},
    {"IBM855", "IBM855"},
    {"IBM866", "IBM866"},
    {"ISO-8859-1", "windows-1252"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-9", "windows-1254"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-11", "windows-874"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"KOI8-R", "KOI8-R"},
    {"MAC-CENTRALEUROPE", "x-mac-ce"},
    {"MAC-CYRILLIC", "x-mac-cyrillic"},
    {"TIS-620", "windows-874"},
    // ICU has no VISCII table; windows-1258 is another Vietnamese encoding.
    {"VISCII", ""},
    {"WINDOWS-1250", "windows-1250"},
    {"WINDOWS-1251", "windows-1251"},
    {"WINDOWS-1252", "windows-1252"},
    {"WINDOWS-1253", "windows-1253"},
    {"WINDOWS-1254", "windows-1254"},
    {"WINDOWS-1255", "windows-1255"},
    {"WINDOWS-1256", "windows-1256"},
    {"WINDOWS-1257", "windows-1257"},
    {"WINDOWS-1258", "windows-1258"},
};

std::string_view detect_encoding(std::string_view body) {
  // A body that is valid UTF-8 is taken as UTF-8 without asking the detector,
  // which may call plain ASCII or short texts something else.
  if (util::utf8::is_valid(body)) return "UTF-8";
  uchardet_t detector = uchardet_new();
  std::string_view result = "UTF-8";
  // uchardet returns 0 on success. The end of the data has to be signalled before the charset is
  // asked for, since the detector settles its answer then. A failure, or an answer with no
  // encoding, leaves the result at UTF-8.
  if (uchardet_handle_data(detector, body.data(), body.size()) == 0) {
    uchardet_data_end(detector);
    if (const char* guess = uchardet_get_charset(detector)) {
      // `guess` belongs to the detector and is gone after uchardet_delete. The encoding returned
      // for it is a view into the constant tables, so `result` stays valid.
      if (auto encoding = encoding_for_detected(guess)) result = *encoding;
    }
  }
  uchardet_delete(detector);
  return result;
}

// XML 1.0 forbids C0 controls other than tab, LF and CR, and U+FFFE/U+FFFF
// (EF BF BE / EF BF BF in UTF-8); surrogates cannot occur in UTF-8 text.
constexpr bool is_forbidden_byte(unsigned char b) {
  return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
}

// Lets next_forbidden pass over nearly all bytes with one lookup. An entry that is true marks only
// a candidate: 0xEF also begins many allowed characters, so the two bytes after it must still be
// checked.
constexpr std::array<bool, 256> kMaybeForbidden = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = is_forbidden_byte(static_cast<unsigned char>(b));
  table[0xEF] = true;  // the lead byte of U+FFFE and U+FFFF
  return table;
}();

// Where the next forbidden character starts at or after `from`, and its
// length in bytes; text.size() when there is none.
std::pair<std::size_t, std::size_t> next_forbidden(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!kMaybeForbidden[b]) continue;
    if (b != 0xEF) return {i, 1};
    // Both following bytes must lie inside the text before they are read. U+FEFF is EF BB BF,
    // fails at the second byte and is kept.
    if (i + 2 < text.size() && text[i + 1] == '\xBF' &&
        (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'))
      return {i, 3};
  }
  return {text.size(), 0};
}

// In place: documents are large and rarely hold such characters, so the
// common case touches no new memory.
void drop_forbidden_characters(std::string& text) {
  auto [at, length] = next_forbidden(text, 0);
  if (at == text.size()) return;
  // Everything before `out` is final text, and `out` never passes the place being read. Each round
  // moves the stretch between two forbidden characters down to `out`. With "a", 0x01, "b", 0x02:
  // `out` starts at 1, "b" moves from 2 to 1, `out` becomes 2, and the text is cut to "ab".
  std::size_t out = at;
  while (at < text.size()) {
    const std::size_t from = at + length;
    // When nothing more is found, `at` becomes the size, so this round moves the tail and the loop
    // then ends.
    std::tie(at, length) = next_forbidden(text, from);
    // memmove, because source and destination overlap when the kept stretch is longer than the gap
    // before it.
    std::memmove(text.data() + out, text.data() + from, at - from);
    out += at - from;
  }
  text.resize(out);
}

// In place, for the same reason as above.
void rewrite_declared_encoding(std::string& text) {
  std::string_view view = util::utf8::trim(text);
  if (view.empty()) return;
  // Only leading white space is dropped; trim() also took trailing.
  view = std::string_view(view.data(), text.data() + text.size() - view.data());
  if (!starts_with(view, "<?xml")) return;
  std::size_t close = view.find("?>");
  if (close == std::string_view::npos) return;
  std::string_view declaration = view.substr(0, close + 2);
  std::size_t keyword = declaration.find("encoding");
  if (keyword == std::string_view::npos) return;
  std::size_t equals = declaration.find('=', keyword + 8);
  if (equals == std::string_view::npos || equals + 1 >= declaration.size()) return;
  char quote = declaration[equals + 1];
  if (quote != '"' && quote != '\'') return;
  std::size_t closing = declaration.find(quote, equals + 2);
  if (closing == std::string_view::npos) return;
  // Taken before the replacement, which may move the text's buffer and leave `view` and
  // `declaration` dangling. From here on only offsets are used.
  const auto lead = static_cast<std::size_t>(view.data() - text.data());
  std::string replacement = "encoding=";
  replacement.push_back(quote);
  replacement.append("UTF-8");
  replacement.push_back(quote);
  // Replaces from the keyword through the closing quote: the 17 characters of `encoding="latin1"`
  // become the 16 of `encoding="UTF-8"`. This has to come before the erase, because the offset
  // still counts the leading white space.
  text.replace(lead + keyword, closing + 1 - keyword, replacement);
  // XML allows a declaration only at the very start of the document, so white space before it has
  // to go.
  text.erase(0, lead);
}

struct NamedEntity {
  std::string_view name;
  std::string_view reference;
};

// Names that HTML defines but XML does not without a DTD. Numeric references mean the same in
// both, so each name is swapped for its number. The comparison respects case.
constexpr std::array<NamedEntity, 17> kNamedEntities = {{
    {"nbsp", "&#160;"},
    {"copy", "&#169;"},
    {"reg", "&#174;"},
    {"trade", "&#8482;"},
    {"hellip", "&#8230;"},
    {"mdash", "&#8212;"},
    {"ndash", "&#8211;"},
    {"lsquo", "&#8216;"},
    {"rsquo", "&#8217;"},
    {"ldquo", "&#8220;"},
    {"rdquo", "&#8221;"},
    {"laquo", "&#171;"},
    {"raquo", "&#187;"},
    {"deg", "&#176;"},
    {"times", "&#215;"},
    {"plusmn", "&#177;"},
    {"middot", "&#183;"},
}};

// The five names XML itself predefines; references to them stay as written.
bool is_xml_entity(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos";
}

// The characters XML 1.0 allows. The gaps leave out the other C0 controls, the surrogates (D800 to
// DFFF), and FFFE and FFFF.
bool is_xml_char(std::uint64_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decides what escape_ampersands does with a reference: Allowed is kept, Forbidden is removed
// whole, and NotNumeric has its "&" escaped unless the name is one XML predefines.
enum class Numeric { NotNumeric, Allowed, Forbidden };

// `name` is what stands between "&" and ";" (at most 10 characters).
Numeric classify_numeric(std::string_view name) {
  // At least one character must follow the "#", which is what makes reading digits[0] below valid.
  if (name.size() < 2 || name[0] != '#') return Numeric::NotNumeric;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  // A lone "#x" has no digits and counts as no reference, so "&#x;" ends up as "&amp;#x;".
  if (digits.empty()) return Numeric::NotNumeric;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return Numeric::NotNumeric;
    }
    value = value * base + digit;  // at most 9 digits: no overflow
  }
  // "#x41" gives 4 * 16 + 1 = 65 and is Allowed; "#0" gives 0 and is Forbidden.
  return is_xml_char(value) ? Numeric::Allowed : Numeric::Forbidden;
}

// Builds a new text only from the first reference it has to change; a text
// whose references are all fine comes back as it was.
std::string escape_ampersands(std::string text) {
  constexpr std::string_view kCdataOpen = "<![CDATA[";
  constexpr std::string_view kCdataClose = "]]>";
  // `in` looks into `text`, so `text` must not be modified while the scan runs; all changes go to
  // `out`.
  const std::string_view in = text;
  std::string out;
  bool changed = false;
  std::size_t kept = 0;  // text before this is in `out`
  // Copies the untouched text since the last change, then `with`, and skips the input up to `to`.
  // Calls must come in rising order without overlap, since `kept` only moves forward.
  const auto change = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (!changed) {
      out.reserve(in.size() + 64);
      changed = true;
    }
    out.append(in.substr(kept, from - kept));
    out.append(with);
    kept = to;
  };
  std::size_t pos = 0;
  std::size_t cdata = in.find(kCdataOpen);
  while (pos < in.size()) {
    std::size_t amp = in.find('&', pos);
    if (amp == std::string_view::npos) break;
    // `cdata` is the next section opening at or after `pos`, or npos, which is larger than any
    // position. It is searched for again only once the scan has passed it, which avoids a fresh
    // search at every ampersand.
    if (cdata < pos) cdata = in.find(kCdataOpen, pos);
    if (cdata < amp) {
      // A CDATA section holds literal text: skip it through its end.
      std::size_t close = in.find(kCdataClose, cdata + kCdataOpen.size());
      // An unclosed section runs to the end of the text, so nothing after its opening is changed.
      pos = close == std::string_view::npos ? in.size() : close + kCdataClose.size();
      cdata = in.find(kCdataOpen, pos);
      continue;
    }
    pos = amp + 1;
    std::size_t semicolon = in.find(';', pos);
    std::size_t length = semicolon == std::string_view::npos ? 0 : semicolon - pos;
    std::string_view name = in.substr(pos, length);
    // A name holding another "&" is not one ("Q&A &copy;"): escape this "&"
    // alone so the later one is read on its own.
    if (semicolon == std::string_view::npos || length == 0 || length > 10 ||
        name.find('&') != std::string_view::npos) {
      // Only the "&" is replaced and the scan resumes right after it. In "Q&A &copy;" the first
      // candidate name is "A &copy", so that "&" is escaped; the next round reads "copy", and the
      // result is "Q&amp;A &#169;".
      change(amp, pos, "&amp;");
      continue;
    }
    bool replaced = false;
    for (const NamedEntity& entity : kNamedEntities) {
      if (entity.name == name) {
        change(amp, semicolon + 1, entity.reference);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      Numeric numeric = classify_numeric(name);
      if (numeric == Numeric::Forbidden) {
        // A reference to a character XML forbids would make the parser refuse
        // the whole document; drop it as the characters themselves are dropped.
        change(amp, semicolon + 1, "");
      } else if (numeric != Numeric::Allowed && !is_xml_entity(name)) {
        // An unknown name such as "foo" stays visible as text: "&foo;" becomes "&amp;foo;", where
        // the bare reference would be an undefined entity to the parser.
        change(amp, pos, "&amp;");
        continue;
      }
    }
    pos = semicolon + 1;
  }
  if (!changed) return text;
  // Adds what follows the last change; without it the rest of the document would be lost.
  out.append(in.substr(kept));
  return out;
}

}  // namespace

// Releases what ucnv_open returned in open_converter, on that function's failure paths as well.
void ConverterCloser::operator()(UConverter* converter) const { ucnv_close(converter); }

namespace {

// ICU calls this for bytes it cannot convert. Clearing the status tells ICU to carry on; left set,
// it would end the conversion at the first bad byte.
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
  // The reasons after UCNV_IRREGULAR report a reset, close or clone of the converter, not bad
  // input, so nothing may be written for them.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

}  // namespace

// Gives nullptr both when ICU has no such converter and when the callback cannot be installed, so
// a converter that is returned always replaces bad input with U+FFFD.
Converter open_converter(const char* icu_name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(icu_name, &status));
  if (U_FAILURE(status) || !converter) return nullptr;
  ucnv_setToUCallBack(converter.get(), write_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// Takes ICU's own converter name, not a label or a WHATWG name, and reports failure as nullopt
// where decode_as would fall back to UTF-8.
std::optional<std::string> decode_with_icu(std::string_view bytes, const char* icu_name) {
  return icu_decode(bytes, icu_name);
}

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  // Every label in the table is shorter than 32 characters, so a longer one cannot match and is
  // refused before it is copied and lowered.
  if (label.empty() || label.size() > 32) return std::nullopt;
  std::string lowered = ascii_lower(label);
  const auto& table = label_table();
  auto it = table.find(lowered);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> encoding_for_detected(std::string_view answer) {
  for (const Detected& detected : kDetected) {
    if (!util::ascii_iequals(detected.answer, answer)) continue;
    // Must not fall through to the label lookup below: "HZ-GB-2312" is also a label, and would
    // resolve to "replacement", which reduces the whole body to one U+FFFD.
    if (detected.encoding.empty()) return std::nullopt;
    return detected.encoding;
  }
  // A name of a later release that this table does not know yet.
  return encoding_for_label(answer);
}

// A byte order mark outranks the content type and the declaration, and is cut off so that it does
// not end up in the text. After that each source is asked only if the one before gave no known
// encoding; the detector always names one, so `encoding` is set when it is read.
std::string decode_to_utf8(std::string_view body, std::optional<std::string_view> content_type) {
  auto begins = [&](std::string_view mark) { return starts_with(body, mark); };
  if (body.size() >= 3 && begins("\xEF\xBB\xBF")) return decode_as(body.substr(3), "UTF-8");
  if (body.size() >= 2 && begins("\xFF\xFE")) return decode_as(body.substr(2), "UTF-16LE");
  if (body.size() >= 2 && begins("\xFE\xFF")) return decode_as(body.substr(2), "UTF-16BE");

  std::optional<std::string_view> encoding;
  if (content_type) encoding = encoding_from_content_type(*content_type);
  if (!encoding) encoding = encoding_from_xml_declaration(body);
  if (!encoding) encoding = detect_encoding(body);
  return decode_as(body, *encoding);
}

// For a caller that has already settled on an encoding: byte order marks and declarations in the
// body are not consulted, and a mark is not cut off here.
std::string decode_from(std::string_view body, std::string_view encoding) {
  return decode_as(body, encoding);
}

std::string fix_entities(std::string text) {
  // Comes first because a control character in the middle of a word would hide it from the later
  // steps: "&am", 0x01, "p;" is read as "&amp;" once the character is gone.
  drop_forbidden_characters(text);
  rewrite_declared_encoding(text);
  // Checked after the declaration is corrected, since a text without any "&" needs that step too.
  if (text.find('&') == std::string::npos) return text;
  return escape_ampersands(std::move(text));
}

}  // namespace feed::clean
