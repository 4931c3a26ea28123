#include "core/ebook/txt.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <tuple>

#include "core/feed/clean.h"
#include "core/util/regex.h"
#include "core/util/utf8.h"

namespace ebook::txt {
namespace {

constexpr std::size_t kPartLines = 300;
// A text without headings is cut into at most about this many parts by its
// lines (half the chapters a book may have), and more only by size.
constexpr std::size_t kLinePartsTarget = kMaxChapters / 2;
// The most text one part holds, and so at most six times as much HTML.
constexpr std::size_t kPartTextBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxHeadingChars = 40;
// Where UTF-16 is looked for by its zero bytes.
constexpr std::size_t kUtf16SampleBytes = std::size_t{4} << 20;

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Detector {
  uchardet_t handle = uchardet_new();
  ~Detector() { uchardet_delete(handle); }
};

// The detector's answer over all of `bytes`, empty when it has none. Valid
// UTF-8 beyond ASCII is taken as it is: on short texts the detector may call
// it windows-1252. Pure ASCII still goes to the detector, which tells HZ and
// the ISO-2022 encodings by their escapes.
// UTF-16 without a byte-order mark, told by its zero bytes: the high byte of
// every ASCII character is zero, so line feeds, returns and spaces come as
// the code units 0A 00, 0D 00, 20 00 in little-endian order and 00 0A, 00 0D,
// 00 20 in big-endian order (the other order names characters rare in text:
// U+0A00, U+0D00, U+2000). Text in any other encoding the detector knows
// holds no zeros, and the detector itself reads UTF-16 as single bytes,
// losing the whole text.
std::optional<std::string> utf16_by_zeros(std::string_view bytes) {
  const std::string_view sample = bytes.substr(0, kUtf16SampleBytes);
  const auto is_space = [](char c) { return c == '\n' || c == '\r' || c == ' '; };
  std::size_t zeros = 0;
  std::size_t little = 0;
  std::size_t big = 0;
  for (std::size_t i = 0; i + 1 < sample.size(); i += 2) {
    const char first = sample[i];
    const char second = sample[i + 1];
    zeros += (first == '\0') + (second == '\0');
    if (second == '\0' && is_space(first)) ++little;
    if (first == '\0' && is_space(second)) ++big;
  }
  // At least one zero in 256 bytes, and far more spaces in one order.
  if (zeros * 256 < sample.size()) return std::nullopt;
  if (little > 0 && little >= 4 * big) return "UTF-16LE";
  if (big > 0 && big >= 4 * little) return "UTF-16BE";
  return std::nullopt;
}

std::string utf8_as_is(std::string_view bytes) {
  return util::utf8::is_valid(bytes) ? std::string(bytes) : util::utf8::to_valid(bytes);
}

// Where the common characters of prose lie: ASCII text and white space,
// Latin, Greek and Cyrillic letters, general punctuation, CJK punctuation,
// kana and ideographs, Hangul syllables and full-width forms.
bool is_common_unit(std::uint16_t u) {
  return (u >= 0x20 && u < 0x7F) || u == '\t' || u == '\n' || u == '\r' ||
         (u >= 0xA0 && u < 0x250) || (u >= 0x370 && u < 0x530) || (u >= 0x2010 && u < 0x2060) ||
         (u >= 0x3000 && u < 0x3100) || (u >= 0x3400 && u < 0x4DC0) ||
         (u >= 0x4E00 && u < 0xA000) || (u >= 0xAC00 && u < 0xD7A4) || (u >= 0xFF00 && u < 0xFFF0);
}

// How many of the units of `sample` read as UTF-16 in that order are common
// characters, or nothing when the reading is ill formed (a lone surrogate, a
// C0 control but white space, a noncharacter) or fewer than nine in ten are.
// Real text in another encoding fails within a few hundred characters: a
// third of its byte pairs or more fall among the surrogates, private use or
// controls.
std::optional<std::size_t> plausible_utf16(std::string_view sample, bool big_endian) {
  const std::size_t units = sample.size() / 2;
  if (units == 0) return std::nullopt;
  std::size_t common = 0;
  for (std::size_t i = 0; i < units; ++i) {
    const auto first = static_cast<unsigned char>(sample[2 * i]);
    const auto second = static_cast<unsigned char>(sample[2 * i + 1]);
    const std::uint16_t u = big_endian ? first << 8 | second : second << 8 | first;
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 == units) break;  // a pair the sample cut
      const auto a = static_cast<unsigned char>(sample[2 * i + 2]);
      const auto b = static_cast<unsigned char>(sample[2 * i + 3]);
      const std::uint16_t low = big_endian ? a << 8 | b : b << 8 | a;
      if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
      common += 2;
      ++i;
      continue;
    }
    if ((u >= 0xDC00 && u < 0xE000) || u == 0xFFFE || u == 0xFFFF) return std::nullopt;
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f') return std::nullopt;
    common += is_common_unit(u);
  }
  if (common * 10 < units * 9) return std::nullopt;
  return common;
}

// Whether the character at byte `i` of UTF-8 `text` (its first byte) is one
// a decoding lost: U+FFFD, NUL, or a control no text holds (C0 but white
// space, DEL, C1), as single bytes of UTF-16 read.
bool lost_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r' && c != '\f';
  if (c == 0x7F) return true;
  if (c == 0xC2) return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
  return c == 0xEF && text.substr(i, 3) == "\xEF\xBF\xBD";
}

// How much of a decoding is lost, per thousand characters.
std::size_t lost_per_mille(std::string_view utf8) {
  std::size_t scalars = 0;
  std::size_t lost = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    ++scalars;
    lost += lost_at(utf8, i);
  }
  return scalars == 0 ? 0 : lost * 1000 / scalars;
}

// `sample` decoded as the text would be with the detector's answer.
std::string read_as(std::string_view sample, const std::string& charset) {
  const auto encoding = charset.empty() ? std::optional<std::string_view>("UTF-8")
                                        : feed::clean::encoding_for_label(charset);
  if (!encoding || *encoding == "replacement") {
    if (std::optional<std::string> whole = feed::clean::decode_with_icu(sample, charset.c_str()))
      return std::move(*whole);
    return util::utf8::to_valid(sample);
  }
  if (*encoding == "UTF-8") return utf8_as_is(sample);
  return feed::clean::decode_from(sample, *encoding);
}

// UTF-16 without a mark and without white space (CJK prose in one line) has
// few zero bytes or none, and the detector answers nothing or a single-byte
// charset. Its answer stands unless its reading loses one character in a
// hundred and a UTF-16 reading is well formed and common, losing none:
// real text in the detector's charset reads cleanly, and fails the UTF-16
// test anyway.
std::optional<std::string> utf16_against(std::string_view bytes, const std::string& verdict) {
  const std::string_view sample = bytes.substr(0, kUtf16SampleBytes);
  // Both orders may pass (Cyrillic's letters are ideographs the other way
  // round): the one with more common characters is taken.
  const std::size_t little = plausible_utf16(sample, false).value_or(0);
  const std::size_t big = plausible_utf16(sample, true).value_or(0);
  if (little == big) return std::nullopt;
  if (lost_per_mille(read_as(sample, verdict)) < 10) return std::nullopt;
  return little > big ? "UTF-16LE" : "UTF-16BE";
}

std::string detect_charset(std::string_view bytes) {
  if (std::optional<std::string> utf16 = utf16_by_zeros(bytes)) return *utf16;
  const bool ascii = std::none_of(bytes.begin(), bytes.end(), [](char c) { return c & 0x80; });
  if (!ascii && util::utf8::is_valid(bytes)) return "UTF-8";
  Detector detector;
  if (!detector.handle) return {};
  for (std::size_t at = 0; at < bytes.size(); at += kBlockBytes) {
    const std::string_view part = bytes.substr(at, kBlockBytes);
    if (uchardet_handle_data(detector.handle, part.data(), part.size()) != 0) return {};
  }
  uchardet_data_end(detector.handle);
  const char* guess = uchardet_get_charset(detector.handle);
  std::string verdict = guess ? guess : "";
  if (std::optional<std::string> utf16 = utf16_against(bytes, verdict)) return *utf16;
  return verdict;
}

// The first line feed code unit (`unit` bytes wide, big- or little-endian)
// at or after `from`, or the end. No multi-byte encoding a browser decodes
// uses 0x0A inside a character.
std::size_t next_line_feed(std::string_view bytes, std::size_t from, std::size_t unit,
                           bool big_endian) {
  if (unit == 1) {
    const std::size_t at = bytes.find('\n', from);
    return at == std::string_view::npos ? bytes.size() : at;
  }
  for (std::size_t at = from; at + 1 < bytes.size(); at += 2) {
    const char low = big_endian ? bytes[at + 1] : bytes[at];
    const char high = big_endian ? bytes[at] : bytes[at + 1];
    if (low == '\n' && high == '\0') return at;
  }
  return bytes.size();
}

// ICU's converter for the encodings a browser decodes that novels use most,
// named as feed::clean names them (a browser's GBK is gb18030, its Big5,
// Shift_JIS and EUC-KR the extended tables). These stream through one
// converter; the others go through feed::clean block by block.
const char* streaming_converter(std::string_view encoding) {
  static constexpr std::pair<std::string_view, const char*> kNames[] = {
      {"GBK", "gb18030"},
      {"gb18030", "gb18030"},
      {"Big5", "Big5-HKSCS"},
      {"Shift_JIS", "windows-31j"},
      {"EUC-KR", "windows-949"},
      {"EUC-JP", "EUC-JP"},
      {"UTF-16LE", "UTF-16LE"},
      {"UTF-16BE", "UTF-16BE"},
      {"windows-1250", "windows-1250"},
      {"windows-1251", "windows-1251"},
      {"windows-1252", "windows-1252"},
  };
  for (const auto& [name, converter] : kNames) {
    if (name == encoding) return converter;
  }
  return nullptr;
}

// The text as UTF-8, one block of whole lines at a time.
class BlockDecoder {
 public:
  BlockDecoder(std::span<const std::uint8_t> input, std::size_t block_bytes);
  // The next block into `block`; false at the end.
  bool next(std::string& block);

 private:
  enum class Mode { Utf8, Stream, Clean, Whole };
  void convert(std::string_view piece, bool flush, std::string& block);

  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::size_t block_bytes_;
  Mode mode_ = Mode::Utf8;
  std::size_t unit_ = 1;
  bool big_endian_ = false;
  std::string encoding_;  // for feed::clean, in the Clean mode
  feed::clean::Converter converter_;
  feed::clean::Converter utf8_;
  std::vector<UChar> pivot_;
  UChar* pivot_source_ = nullptr;
  UChar* pivot_target_ = nullptr;
  bool reset_ = true;
  std::vector<char> out_;
  std::optional<std::string> whole_;
};

BlockDecoder::BlockDecoder(std::span<const std::uint8_t> input, std::size_t block_bytes)
    : bytes_(as_chars(input)),
      block_bytes_(std::max<std::size_t>(block_bytes & ~std::size_t{1}, 2)) {
  std::string charset;
  if (bytes_.size() > 2 && bytes_.starts_with("\xEF\xBB\xBF")) {
    charset = "UTF-8";
    bytes_.remove_prefix(3);
  } else if (bytes_.size() >= 2 && bytes_.starts_with("\xFF\xFE")) {
    charset = "UTF-16LE";
    bytes_.remove_prefix(2);
  } else if (bytes_.size() >= 2 && bytes_.starts_with("\xFE\xFF")) {
    charset = "UTF-16BE";
    bytes_.remove_prefix(2);
  } else {
    charset = detect_charset(bytes_);
  }
  if (bytes_.empty()) return;
  const auto encoding = charset.empty() ? std::optional<std::string_view>("UTF-8")
                                        : feed::clean::encoding_for_label(charset);
  if (!encoding || *encoding == "replacement") {
    // A browser would give one U+FFFD for all of HZ or ISO-2022-CN; ICU reads them.
    whole_ = feed::clean::decode_with_icu(bytes_, charset.c_str());
    if (whole_) {
      mode_ = Mode::Whole;
      return;
    }
  }
  const std::string_view name = encoding && *encoding != "replacement" ? *encoding : "UTF-8";
  unit_ = name.starts_with("UTF-16") ? 2 : 1;
  big_endian_ = name == "UTF-16BE";
  if (name == "UTF-8") return;
  mode_ = Mode::Clean;
  encoding_ = name;
  // ISO-2022-JP keeps its state across lines: one piece.
  if (name == "ISO-2022-JP") block_bytes_ = bytes_.size();
  if (const char* converter_name = streaming_converter(name)) {
    converter_ = feed::clean::open_converter(converter_name);
    utf8_ = feed::clean::open_converter("UTF-8");
    if (converter_ && utf8_) {
      mode_ = Mode::Stream;
      pivot_.resize(16384);
      pivot_source_ = pivot_target_ = pivot_.data();
    }
  }
}

void BlockDecoder::convert(std::string_view piece, bool flush, std::string& block) {
  const char* source = piece.data();
  const char* source_end = source + piece.size();
  // Straight to UTF-8 through ICU's pivot, into a buffer that stays warm; the
  // block is then one exact allocation, so a block held until the end of a
  // book without headings takes no more memory than its text.
  for (;;) {
    char* target = out_.data();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_convertEx(utf8_.get(), converter_.get(), &target, out_.data() + out_.size(), &source,
                   source_end, pivot_.data(), &pivot_source_, &pivot_target_,
                   pivot_.data() + pivot_.size(), reset_, flush, &status);
    reset_ = false;
    const bool more = status == U_BUFFER_OVERFLOW_ERROR;
    if (U_FAILURE(status) && !more) {
      // Not expected with the replacement callback; keep the rest readable.
      block += util::utf8::to_valid(std::string_view(source, source_end - source));
      return;
    }
    block.append(out_.data(), static_cast<std::size_t>(target - out_.data()));
    if (!more) return;
  }
}

bool BlockDecoder::next(std::string& block) {
  block.clear();
  if (mode_ == Mode::Whole) {
    if (!whole_) return false;
    block = std::move(*whole_);
    whole_.reset();
    return true;
  }
  if (pos_ >= bytes_.size()) return false;
  std::size_t cut = bytes_.size();
  // Just after a line feed: the decoder has then written out every byte
  // before it exactly as it would in one piece (a cut before it would end
  // an unfinished sequence early, and "\xD1" "1" "\n" would lose its "1").
  if (bytes_.size() - pos_ > block_bytes_) {
    cut = std::min(next_line_feed(bytes_, pos_ + block_bytes_, unit_, big_endian_) + unit_,
                   bytes_.size());
  }
  const std::string_view piece = bytes_.substr(pos_, cut - pos_);
  pos_ = cut;
  switch (mode_) {
    case Mode::Utf8:
      block = utf8_as_is(piece);
      return true;
    case Mode::Stream:
      // A byte of these encodings gives at most three bytes of UTF-8: one round.
      if (out_.size() < 3 * piece.size() + 16) out_.resize(3 * piece.size() + 16);
      convert(piece, pos_ == bytes_.size(), block);
      return true;
    case Mode::Clean:
      // Past the mark the file began with, bytes like one are characters.
      block = feed::clean::decode_from(piece, encoding_);
      return true;
    case Mode::Whole:
      break;
  }
  return false;
}

}  // namespace

bool is_heading(std::string_view line) {
  line = util::utf8::trim(line);
  // 40 scalars take at most 160 bytes: longer lines never reach the pattern.
  if (line.empty() || line.size() > 4 * kMaxHeadingChars ||
      util::utf8::count_scalars(line) > kMaxHeadingChars)
    return false;
  // Every alternative of the pattern begins with one of these: a text of
  // millions of short lines then costs no pattern run per line.
  static constexpr std::string_view kLeads[] = {"第",   "楔子",    "序",       "尾声",    "后记",
                                                "番外", "Chapter", "Prologue", "Epilogue"};
  if (std::none_of(std::begin(kLeads), std::end(kLeads),
                   [&](std::string_view lead) { return line.starts_with(lead); }))
    return false;
  static const util::regex::Regex kHeading(
      "^(第[0-9０-９零一二三四五六七八九十百千两]+[章回卷节部篇集][^\\n]{0,30}|楔子.*|序[章言幕]?.*"
      "|"
      "尾声.*|后记.*|番外[篇外]?.{0,30}|Chapter\\s+\\d+.{0,30}|Prologue.*|Epilogue.*)$");
  return kHeading.find(line).has_value();
}

std::pair<std::string, std::string> render_lines(std::span<const std::string_view> lines) {
  std::size_t text_size = 0;
  std::size_t html_size = 0;
  for (std::string_view line : lines) {
    text_size += line.size() + 1;
    // An upper bound: "&quot;" is the longest of the four entities.
    html_size += line.size() + 8 +
                 5 * static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
                   return c == '&' || c == '<' || c == '>' || c == '"';
                 }));
  }
  std::string html;
  std::string text;
  html.reserve(html_size);
  text.reserve(text_size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      html += '\n';
      text += '\n';
    }
    html.append("<p>");
    append_escaped_html(html, lines[i]);
    html.append("</p>");
    text.append(lines[i]);
  }
  return {std::move(html), std::move(text)};
}

void push_chapter(std::vector<BookChapter>& chapters, std::string_view title,
                  std::vector<std::string_view>& buffer, std::size_t& counter) {
  if (buffer.empty()) return;
  ++counter;
  BookChapter chapter;
  chapter.title = title.empty() ? "开篇 " + std::to_string(counter) : std::string(title);
  auto [html, text] = render_lines(buffer);
  chapter.html = std::move(html);
  chapter.text = std::move(text);
  chapters.push_back(std::move(chapter));
  buffer.clear();
}

namespace {

// Calls `take(line)` for every non-blank line of `block`, trimmed.
template <typename Take>
void for_each_line(std::string_view block, Take&& take) {
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    // Trimming White_Space also drops the carriage returns at the end.
    const std::string_view line = util::utf8::trim(block.substr(start, end - start));
    if (!line.empty()) take(line);
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::string decode(std::span<const std::uint8_t> bytes) {
  BlockDecoder decoder(bytes, kBlockBytes);
  std::string text;
  for (std::string block; decoder.next(block);) text += block;
  return text;
}

ParsedBook read_txt(std::span<const std::uint8_t> bytes) {
  return read_txt_in_blocks(bytes, kBlockBytes);
}

ParsedBook read_txt_in_blocks(std::span<const std::uint8_t> bytes, std::size_t block_bytes) {
  BlockDecoder decoder(bytes, block_bytes);
  ParsedBook book;
  // Blocks stay while an open chapter needs their lines; blocks[0] is block
  // number `first_block`.
  std::deque<std::string> blocks;
  std::size_t first_block = 0;
  std::size_t oldest_needed = 0;
  std::vector<std::string_view> buffer;
  std::string title;
  std::size_t counter = 0;
  auto take_in_heading_mode = [&](std::string_view line, std::size_t block) {
    // One chapter past the limit is enough for the import to refuse the book.
    if (book.chapters.size() > kMaxChapters) return;
    if (is_heading(line)) {
      push_chapter(book.chapters, title, buffer, counter);
      title = line;
    }
    if (buffer.empty()) oldest_needed = block;
    buffer.push_back(line);
  };
  // Until a second heading is seen the mode is open: the blocks are kept,
  // and the lines are read again from them once the mode is known, so that
  // a text of millions of short lines costs no record per line.
  std::size_t headings = 0;
  std::size_t line_count = 0;
  for (std::string block; decoder.next(block);) {
    const std::size_t number = first_block + blocks.size();
    blocks.push_back(std::move(block));
    const std::string_view current = blocks.back();
    for_each_line(current, [&](std::string_view line) {
      ++line_count;
      if (headings >= 2) return take_in_heading_mode(line, number);
      if (!is_heading(line) || ++headings < 2) return;
      for (std::size_t k = 0; k + 1 < blocks.size(); ++k)
        for_each_line(blocks[k], [&](std::string_view kept) { take_in_heading_mode(kept, k); });
      for_each_line(current.substr(0, static_cast<std::size_t>(line.data() - current.data())),
                    [&](std::string_view kept) { take_in_heading_mode(kept, number); });
      take_in_heading_mode(line, number);
    });
    if (headings < 2) continue;
    if (buffer.empty()) oldest_needed = number + 1;
    for (; first_block < oldest_needed && !blocks.empty(); ++first_block) blocks.pop_front();
  }
  if (headings >= 2) {
    if (book.chapters.size() <= kMaxChapters) push_chapter(book.chapters, title, buffer, counter);
    return book;
  }

  // Parts of 300 lines; of more lines when the text has so many that 300
  // would give more parts than a book may have; and closed early before a
  // line that would take the part's text past kPartTextBytes, a longer line
  // being cut into pieces of that size. So every text within the import's
  // size limit imports, and no part's HTML outgrows what one row may hold.
  const std::size_t part_lines =
      std::max(kPartLines, (line_count + kLinePartsTarget - 1) / kLinePartsTarget);
  std::vector<std::string_view> part;
  std::size_t part_bytes = 0;
  const auto close_part = [&] {
    if (part.empty()) return;
    BookChapter chapter;
    std::tie(chapter.html, chapter.text) = render_lines(part);
    book.chapters.push_back(std::move(chapter));
    part.clear();
    part_bytes = 0;
  };
  const auto take = [&](std::string_view line) {
    if (part.size() >= part_lines || (!part.empty() && part_bytes + line.size() > kPartTextBytes))
      close_part();
    part.push_back(line);
    part_bytes += line.size();
  };
  for (const std::string& block : blocks) {
    for_each_line(block, [&](std::string_view line) {
      while (line.size() > kPartTextBytes) {
        std::size_t cut = kPartTextBytes;
        while (cut > 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        take(line.substr(0, cut));
        line.remove_prefix(cut);
      }
      take(line);
    });
  }
  close_part();
  if (book.chapters.size() > 1) {
    for (std::size_t k = 0; k < book.chapters.size(); ++k)
      book.chapters[k].title = "第 " + std::to_string(k + 1) + " 段";
  }
  return book;
}

bool has_too_many_lines(std::span<const std::uint8_t> bytes) {
  // A line feed is the byte 0x0A in every encoding read here (both bytes of
  // a UTF-16 one hold it at most once).
  const auto feeds = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return feeds > kLineFeedSlack + bytes.size() / kMinBytesPerLine;
}

bool kept_its_text(const ParsedBook& book) {
  std::uint64_t scalars = 0;
  std::uint64_t lost = 0;
  for (const BookChapter& chapter : book.chapters) {
    const std::string_view text = chapter.text;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      ++scalars;
      lost += lost_at(text, i);
    }
  }
  return lost * kMaxLostShare <= scalars;
}

std::optional<std::string> first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::utf8::trim(line);
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace ebook::txt
