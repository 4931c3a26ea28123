// The plain-text book reader: finds the text's character set, splits it into
// lines and cuts it into chapters at headings, or into parts of 300 lines
// when the text has fewer than two headings (of more lines when 300 would
// give more than half of kMaxChapters parts, and cut early by size, so that
// every text within the import's limit imports and no part passes 1 MiB of
// text). Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ebook/ebook.h"

namespace ebook::txt {

// The whole book: decoded by its byte-order mark, else as UTF-16 when its
// zero bytes gather at odd (little-endian) or even (big-endian) offsets,
// else by the detected charset (malformed bytes become U+FFFD), cut into
// chapters. Title, author,
// resources and cover stay empty; a text without a non-blank line gives no
// chapter. Heading chapters stop one past kMaxChapters, which the import
// refuses; parts never come near it.
// Never fails.
ParsedBook read_txt(std::span<const std::uint8_t> bytes);

// Each line becomes a paragraph of its own, its markup costing more than
// the letters of a short line: past one line feed per kMinBytesPerLine bytes
// of the file (and kLineFeedSlack more) a text costs several times its size
// for little to read (100 MB of one-letter lines made 450 MB of HTML), and
// the import refuses it with kTooManyLinesText, before decoding it.
inline constexpr std::uint64_t kMinBytesPerLine = 8;
inline constexpr std::uint64_t kLineFeedSlack = std::uint64_t{1} << 20;
bool has_too_many_lines(std::span<const std::uint8_t> bytes);
inline constexpr std::string_view kTooManyLinesText = "文本的行太多太短（平均每行不足 8 字节）";

// Whether the decoding kept the text: no more than one character in
// kMaxLostShare of the chapters' text is NUL, U+FFFD or a control no text
// holds (C0 but tab, line feed, return and form feed; DEL; C1). A text read
// in the wrong encoding is mostly such characters, and stores nothing a
// reader can read (SQLite's text functions stop at the first NUL).
inline constexpr std::uint64_t kMaxLostShare = 5;
bool kept_its_text(const ParsedBook& book);
// Why the import refuses a book that did not.
inline constexpr std::string_view kUnreadableText =
    "无法识别文本的编码：解码后几乎没有留下可读的文字";

// The bytes as UTF-8, decoded as read_txt decodes them: a byte-order mark,
// else the detected charset; malformed bytes become U+FFFD.
std::string decode(std::span<const std::uint8_t> bytes);

// The text is decoded in blocks of whole lines from about `block_bytes` of
// input, so that the decoded text need not be held whole: once a second
// heading is seen, each chapter is built as it ends and its blocks freed.
inline constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

// read_txt over blocks of `block_bytes` (tests use small ones to cross them).
ParsedBook read_txt_in_blocks(std::span<const std::uint8_t> bytes, std::size_t block_bytes);

// Whether the trimmed line is a chapter heading: 1 to 40 characters that
// match the heading pattern (第…章, 楔子, 序, 尾声, 后记, 番外, Chapter N,
// Prologue, Epilogue; case-sensitive).
bool is_heading(std::string_view line);

// Closes the chapter in `buffer` (nothing when it is empty): counts it, titles
// it `title` or "开篇 {counter}" when that is empty, appends it and empties
// the buffer.
void push_chapter(std::vector<BookChapter>& chapters, std::string_view title,
                  std::vector<std::string_view>& buffer, std::size_t& counter);

// The lines as HTML (each escaped in its own "<p>…</p>") and as text, both
// joined with "\n" and without a trailing line break.
std::pair<std::string, std::string> render_lines(std::span<const std::string_view> lines);

// The lines of `text` split at "\n", each trimmed of White_Space (carriage
// returns included), the blank ones dropped.
std::vector<std::string_view> split_lines(std::string_view text);

// The first line that is not blank, trimmed of carriage returns at its end
// and White_Space at both ends; nothing when every line is blank.
std::optional<std::string> first_nonblank_line(std::string_view text);

}  // namespace ebook::txt
