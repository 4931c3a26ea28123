// The import of one e-book file as an e-book feed: the format found from the
// name or the content, the book read, its files written under
// {ebooks}/{hash}, and the feed with one already-read article per chapter.
// Any thread: it runs in its caller's task, the file work blocking and each
// store step borrowing a pooled connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ebook/ebook.h"
#include "core/error/error.h"
#include "core/json/record.h"
#include "core/records/article.h"
#include "core/store/pool.h"

namespace ebook {

// The origin written into chapter HTML for the book's files: stored markup
// stays the same whichever host (and port) serves the page, which moves it to
// its own `ebook` origin when it shows a chapter, as it does for the proxy. An
// http origin also passes the HTML sanitiser, which drops unknown schemes.
inline constexpr std::string_view kStoredEbookOrigin = "http://ebook.localhost";

// The largest book accepted, 300 MiB; the whole file is held in memory.
inline constexpr std::uint64_t kMaxBookBytes = 314'572'800;

// Part of the name of every temporary file written into a book directory
// (and nowhere in a stored file's name): the sweep at start removes them.
inline constexpr std::string_view kTempMark = ".tmp-";

// What one import answers.
struct EbookImportResult {
  std::int64_t feed_id = 0;
  std::string title;
  std::uint64_t chapters = 0;  // stored by this import; 0 when `already`
  bool already = false;        // the same bytes in the same format were imported before

  bool operator==(const EbookImportResult&) const = default;
};

// Imports `bytes` under `file_name` (which serves the format, the title fallback
// and the unknown-format message). Chapter HTML refers to the book's files under
// `ebook_origin` (the commands give kStoredEbookOrigin). A book whose feed URL
// exists already answers that feed with `already` set and changes nothing (the
// folder is then ignored).
//
// Fails with Ebook ("文件超过 300MB 上限" before anything is hashed, "不支持的电子书格式:
// {name}", "没有解析出任何章节内容", "章节数超过 20000 上限" past kMaxChapters,
// "解析出的内容超过 {n}MB 上限" past kept_limit() (the search index and a block per
// file counted), "单个章节超过 256MB 上限" past kMaxChapterBytes, all before anything
// is written, "资源路径非法"), the reader's error, Io (a file write, with a short text
// of ours) or Db. Another import of the same book that stored its feed first (another
// instance) makes this one answer as a repeated import does. Files are written
// unnamed and linked in whole, so a kill leaves no partial file under a stored name;
// the feed row, its title and icon, its chapters and their read mark are written in
// one transaction, and a failure removes the files and directories this import
// created, so a failed import can be repeated; files that were there before stay.
// What a kill between the files and the row leaves, sweep_unowned() removes.
Result<EbookImportResult> import_book(const store::Pool& pool,
                                      const std::filesystem::path& ebooks_dir,
                                      std::string_view ebook_origin, std::string_view file_name,
                                      std::span<const std::uint8_t> bytes,
                                      std::optional<std::int64_t> folder_id);

// What sweep_unowned() removed.
struct SweepReport {
  std::size_t books_removed = 0;        // directories no feed owns
  std::size_t temporaries_removed = 0;  // temporaries in the directories of stored books
};

// At start: removes each book directory under `ebooks_dir` that no e-book feed
// owns (a kill between the files and the feed row left it) and every
// temporary file (kTempMark) in the others, skipping any directory an import
// holds at that moment, in this process or another. Fails with Db; what was
// removed before stays removed.
Result<SweepReport> sweep_unowned(const store::Pool& pool, const std::filesystem::path& ebooks_dir);

// By the extension after the last "." (ASCII case folded): pdf; txt, text;
// epub; mobi, azw, azw3, prc. Otherwise by content: "%PDF-" within the first
// 1024 bytes; "BOOKMOBI", "BOOKTEXt" or PalmDOC's "TEXtREAd" at offset 60 of a
// file longer than 68 bytes; "PK" at the start (EPUB); no zero byte at all (txt).
std::optional<EbookFormat> detect_format(std::string_view file_name,
                                         std::span<const std::uint8_t> bytes);

// The last "/" or "\" component without its last extension, trimmed.
std::string title_from_file_name(std::string_view file_name);

// One article per chapter in order: guid and link "{feed_url}#c{i}", the
// book's author, no date, the first 120 characters of the text as summary.
std::vector<records::NewArticle> chapters_to_articles(std::vector<BookChapter> chapters,
                                                      std::string_view feed_url,
                                                      std::string_view author);

}  // namespace ebook

template <>
struct json::Record<ebook::EbookImportResult> {
  using R = ebook::EbookImportResult;
  static constexpr std::string_view name = "EbookImportResult";
  static constexpr auto members = std::make_tuple(
      json::required("feed_id", &R::feed_id), json::required("title", &R::title),
      json::required("chapters", &R::chapters), json::required("already", &R::already));
};
