#include "core/ebook/import.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "core/ebook/cover.h"
#include "core/ebook/epub.h"
#include "core/ebook/mobi.h"
#include "core/ebook/txt.h"
#include "core/store/articles.h"
#include "core/store/feeds.h"
#include "core/store/sync_schedule.h"
#include "core/store/write_gate.h"
#include "core/util/atomic_file.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace ebook {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSummaryScalars = 120;
constexpr std::size_t kPdfMarkWindow = 1024;

bool bytes_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view want) {
  if (at + want.size() > bytes.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (bytes[at + i] != static_cast<std::uint8_t>(want[i])) return false;
  return true;
}

std::optional<EbookFormat> format_by_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  const std::string ext =
      util::ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  if (ext == "pdf") return EbookFormat::Pdf;
  if (ext == "txt" || ext == "text") return EbookFormat::Txt;
  if (ext == "epub") return EbookFormat::Epub;
  if (ext == "mobi" || ext == "azw" || ext == "azw3" || ext == "prc") return EbookFormat::Mobi;
  return std::nullopt;
}

std::optional<EbookFormat> format_by_content(std::span<const std::uint8_t> bytes) {
  const std::size_t window = std::min(bytes.size(), kPdfMarkWindow);
  for (std::size_t at = 0; at + 5 <= window; ++at)
    if (bytes_at(bytes, at, "%PDF-")) return EbookFormat::Pdf;
  // MOBI books, and PalmDOC texts, which the MOBI reader reads too.
  if (mobi::is_palm_book(bytes)) return EbookFormat::Mobi;
  if (bytes_at(bytes, 0, "PK")) return EbookFormat::Epub;
  for (std::uint8_t b : bytes)
    if (b == 0) return std::nullopt;
  return EbookFormat::Txt;
}

// The files and directories one import creates below the book directory, so a
// failed import can take back exactly those and nothing that was there before
// (another format's import of the same bytes, a cover set by hand).
class CreatedFiles {
 public:
  Result<void> write(const fs::path& target, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    // Ancestors that are missing, nearest first, so they can go deepest first.
    std::vector<fs::path> missing;
    for (fs::path dir = target.parent_path(); !dir.empty() && !fs::exists(dir, ec);
         dir = dir.parent_path()) {
      missing.push_back(dir);
      if (dir == dir.parent_path()) break;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error::io(target.parent_path().string() + ": " + ec.message());
    dirs_.insert(dirs_.end(), missing.rbegin(), missing.rend());
    const bool existed = fs::exists(target, ec);
    TRY(util::atomic_file::write(target, bytes));
    if (!existed) files_.push_back(target);
    return error::ok();
  }

  // Removes what write() created; a directory that is not empty (another
  // writer's files) stays.
  void discard() {
    std::error_code ignored;
    for (const fs::path& file : files_) fs::remove(file, ignored);
    for (auto dir = dirs_.rbegin(); dir != dirs_.rend(); ++dir) fs::remove(*dir, ignored);
    files_.clear();
    dirs_.clear();
  }

 private:
  std::vector<fs::path> files_;
  std::vector<fs::path> dirs_;  // in the order they were made
};

Result<void> write_resources(CreatedFiles& created, const fs::path& book_dir,
                             const std::vector<BookResource>& resources) {
  for (const BookResource& resource : resources) {
    const auto relative = safe_relative_path(resource.path);
    if (!relative) return Error::ebook("资源路径非法");
    TRY(created.write(book_dir / *relative, resource.bytes));
  }
  return error::ok();
}

// The feed row, its title and icon, the chapters and their read mark: all or
// nothing, so a failure never leaves a row that the duplicate check would
// take for a finished import.
Result<store::Feed> store_book(const store::Pool& pool, const std::string& url,
                               std::optional<std::int64_t> folder_id, const std::string& title,
                               const std::optional<std::string>& icon,
                               std::span<const records::NewArticle> articles) {
  const auto interval = TRY(store::sync_schedule::load_refresh_interval(pool));
  const auto turn = store::write_gate::enter(store::write_gate::Priority::Interactive);
  auto tx = TRY(pool.begin(store::db::TxMode::Immediate));
  store::Feed feed = TRY(store::feeds::insert_on(
      *tx, url, folder_id, interval.value_or(store::feeds::kDefaultRefreshInterval)));
  TRY(store::feeds::set_title_and_site_on(*tx, feed.id, title, ""));
  if (icon) TRY(store::feeds::set_icon_on(*tx, feed.id, *icon));
  TRY(store::articles::insert_new_on(*tx, feed.id, articles));
  TRY(store::articles::mark_feed_read_on(*tx, feed.id));
  TRY(tx.commit());
  return feed;
}

std::string pdf_chapter_text(std::size_t byte_count) {
  char megabytes[64];
  std::snprintf(megabytes, sizeof megabytes, "%.1f",
                static_cast<double>(byte_count) / 1024.0 / 1024.0);
  return std::string("PDF 电子书 · ") + megabytes + " MB";
}

}  // namespace

std::optional<EbookFormat> detect_format(std::string_view file_name,
                                         std::span<const std::uint8_t> bytes) {
  if (auto by_name = format_by_extension(file_name)) return by_name;
  return format_by_content(bytes);
}

std::string title_from_file_name(std::string_view file_name) {
  const std::size_t sep = file_name.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? file_name : file_name.substr(sep + 1);
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos)
    name = name.substr(0, dot);
  return std::string(util::utf8::trim(name));
}

std::vector<records::NewArticle> chapters_to_articles(std::vector<BookChapter> chapters,
                                                      std::string_view feed_url,
                                                      std::string_view author) {
  std::vector<records::NewArticle> articles;
  articles.reserve(chapters.size());
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    BookChapter& chapter = chapters[i];
    records::NewArticle a;
    a.guid = std::string(feed_url) + "#c" + std::to_string(i);
    a.link = a.guid;
    a.title = std::move(chapter.title);
    a.author = std::string(author);
    a.summary = std::string(util::utf8::first_scalars(chapter.text, kSummaryScalars));
    a.content_html = std::move(chapter.html);
    a.content_text = std::move(chapter.text);
    articles.push_back(std::move(a));
  }
  return articles;
}

Result<EbookImportResult> import_book(const store::Pool& pool, const fs::path& ebooks_dir,
                                      std::string_view ebook_origin, std::string_view file_name,
                                      std::span<const std::uint8_t> bytes,
                                      std::optional<std::int64_t> folder_id) {
  if (bytes.size() > kMaxBookBytes)
    return Error::ebook("文件超过 " + std::to_string(kMaxBookBytes >> 20) + "MB 上限");
  // The format before the hash: both are pure, and an unknown file then
  // costs no pass over up to 300 MiB.
  const auto format = detect_format(file_name, bytes);
  if (!format) return Error::ebook("不支持的电子书格式: " + std::string(file_name));
  const std::string hash = content_hash(bytes);
  const std::string url = feed_url(*format, hash);

  auto existing = TRY(store::pool::query_one(pool, "SELECT * FROM feeds WHERE url = ?",
                                             store::feeds::decode_feed, url));
  if (existing) return EbookImportResult{existing->id, std::move(existing->title), 0, true};

  const std::string base = resource_base(ebook_origin, hash);
  ParsedBook book;
  switch (*format) {
    case EbookFormat::Txt: book = txt::read_txt(bytes); break;
    case EbookFormat::Epub: book = TRY(epub::read_epub(bytes, base)); break;
    case EbookFormat::Mobi: book = TRY(mobi::read_mobi(bytes, base)); break;
    case EbookFormat::Pdf:
      book.resources.push_back({"book.pdf", {bytes.begin(), bytes.end()}, "application/pdf"});
      break;
  }
  if (book.title.empty()) book.title = title_from_file_name(file_name);
  if (*format == EbookFormat::Pdf && book.chapters.empty())
    book.chapters.push_back({book.title, "", pdf_chapter_text(bytes.size())});
  if (book.chapters.empty()) return Error::ebook("没有解析出任何章节内容");
  if (book.chapters.size() > kMaxChapters)
    return Error::ebook("章节数超过 " + std::to_string(kMaxChapters) + " 上限");
  if (kept_bytes(book) > kept_limit(bytes.size()))
    return Error::ebook("解析出的内容超过 " + std::to_string(kept_limit(bytes.size()) >> 20) +
                        "MB 上限");

  if (auto jpeg = cover::cover_jpeg(book.cover))
    book.resources.push_back({"cover.jpg", std::move(*jpeg), "image/jpeg"});
  const std::optional<std::string> icon = cover::icon_from_cover(book.cover);
  const std::uint64_t chapter_count = book.chapters.size();
  const std::vector<records::NewArticle> articles =
      chapters_to_articles(std::move(book.chapters), url, book.author);

  CreatedFiles created;
  if (auto written = write_resources(created, ebooks_dir / hash, book.resources); !written.ok()) {
    created.discard();
    return std::move(written).error();
  }
  auto feed = store_book(pool, url, folder_id, book.title, icon, articles);
  if (!feed.ok()) {
    // The feed that won the race holds the same book in the same files.
    if (feed.error().kind() != error::Kind::FeedExists) created.discard();
    return std::move(feed).error();
  }
  return EbookImportResult{feed->id, std::move(book.title), chapter_count, false};
}

}  // namespace ebook
