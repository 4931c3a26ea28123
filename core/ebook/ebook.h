// Where imported books live, which relative paths may name a file inside a
// book's directory, and the book files the bookshelf commands change. Any
// thread; the file operations block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace ebook {

// The four book formats; the name is also the first segment of the feed URL.
enum class EbookFormat { Epub, Mobi, Pdf, Txt };
std::string_view format_name(EbookFormat format);

// One chapter, stored as one article.
struct BookChapter {
  std::string title;  // may be empty
  std::string html;   // for display
  std::string text;   // plain text, for search and the summary
};

// One file of the book, stored under the book's directory.
struct BookResource {
  std::string path;  // relative, "/"-separated
  std::vector<std::uint8_t> bytes;
  std::string media_type;
};

// The cover as found in the book, any image format.
struct BookCover {
  std::vector<std::uint8_t> bytes;
  std::string media_type;
};

// A book as a reader returns it.
struct ParsedBook {
  std::string title;   // empty when the file names none
  std::string author;  // empty when the file names none
  std::vector<BookChapter> chapters;
  std::vector<BookResource> resources;
  std::optional<BookCover> cover;
};

// What one book may produce, so that a small file cannot make a large
// import. The readers stop adding once a book passes a limit and the import
// refuses it, before anything is written.
// Far above any real book: the longest serial novels have some thousands.
inline constexpr std::size_t kMaxChapters = 20'000;
// Kept bytes (chapter titles, HTML and text, the text's search index,
// resource files and the block each file takes) may reach this multiple of
// the file's size plus the slack; real books keep a few times their size, a
// deflate bomb or a chapter named again and again far more.
inline constexpr std::uint64_t kKeptBytesPerFileByte = 32;
inline constexpr std::uint64_t kKeptBytesSlack = std::uint64_t{8} << 20;
// The trigram search index takes some bytes per byte of chapter text
// (about 3 for Latin text, 4 for CJK and random text).
inline constexpr std::uint64_t kIndexBytesPerTextByte = 4;
// What a file costs on the disk besides its bytes: many tiny images are many
// blocks and directory entries.
inline constexpr std::uint64_t kFileBlockBytes = 4096;

// The most one chapter may keep as HTML or as text: one value of a row may
// not pass SQLite's limit, and far below it no reader pages through one.
inline constexpr std::uint64_t kMaxChapterBytes = std::uint64_t{256} << 20;
// Ebook "单个章节超过 256MB 上限".
Error chapter_too_large();

// kKeptBytesSlack + kKeptBytesPerFileByte * file_bytes.
std::uint64_t kept_limit(std::uint64_t file_bytes);
// Ebook "解析出的内容超过 {kept_limit in MiB}MB 上限".
Error content_too_large(std::uint64_t file_bytes);
// What a chapter keeps: its title, HTML and text, and the text's index.
std::uint64_t kept_bytes(const BookChapter& chapter);
// What a resource keeps: its bytes and a block.
std::uint64_t kept_bytes(const BookResource& resource);
// What the whole book keeps: every chapter and every resource.
std::uint64_t kept_bytes(const ParsedBook& book);

// The book hash: SHA-256 of the bytes as 64 lower-case hex digits.
std::string content_hash(std::span<const std::uint8_t> bytes);

// "ebook://{format}/{hash}".
std::string feed_url(EbookFormat format, std::string_view hash);

// Where the page loads a book's files: the ebook scheme's origin, "/" and the
// hash (no trailing "/"). Readers append "/" and a relative path.
std::string resource_base(std::string_view scheme_origin, std::string_view hash);

// "&" first, then "<", ">" and the double quote; the apostrophe stays.
std::string escape_html(std::string_view text);
// The same, appended to `out`.
void append_escaped_html(std::string& out, std::string_view text);

// Tags become one space each, seven entities are decoded, the ends trimmed
// and every run of Unicode white space becomes one space.
std::string html_to_text(std::string_view html);

// `text` split at every "/" and "\" and joined again as a relative path, or
// nothing when it is empty or any component is empty, ".", "..", or holds
// ":" or a NUL byte, so the result can never leave the directory it is
// joined to.
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);

// The hash of an "ebook://{format}/{hash}" address: the second segment after
// the prefix, when it is a non-empty run of ASCII hex digits.
std::optional<std::string_view> book_hash(std::string_view feed_url);

// Removes {ebooks_dir}/{hash} with everything in it when `feed_url` yields a
// book hash (book_hash); any other address and every failure are ignored.
void remove_book_files(const std::filesystem::path& ebooks_dir, std::string_view feed_url);

// Writes the book's cover.jpg (cover::cover_jpeg of the bytes, replacing the
// old one, creating the book's directory) and returns the icon
// (cover::icon_from_cover). Fails with Ebook "不是电子书源" for an address
// without a hex hash, Ebook "图片解码失败" for bytes that are no image (both
// with nothing written), or Io when the directory or file cannot be written.
Result<std::string> store_cover(const std::filesystem::path& ebooks_dir, std::string_view feed_url,
                                std::span<const std::uint8_t> image_bytes);

}  // namespace ebook
