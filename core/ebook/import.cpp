#include "core/ebook/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/ebook/cover.h"
#include "core/ebook/epub.h"
#include "core/ebook/mobi.h"
#include "core/ebook/pdf.h"
#include "core/ebook/txt.h"
#include "core/store/articles.h"
#include "core/store/feeds.h"
#include "core/store/sync_schedule.h"
#include "core/store/write_gate.h"
#include "core/util/atomic_file.h"
#include "core/util/file_lock.h"
#include "core/util/temp_name.h"
#include "core/util/unnamed_file.h"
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

// A short text of our own for a failed write: no path, no system English.
Error write_error(int err) {
  if (err == ENOSPC || err == EDQUOT) return Error::io("磁盘空间不足，电子书文件未能保存");
  return Error::io("电子书文件未能保存");
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return write_error(n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return error::ok();
}

// `bytes` as `target` such that a kill at any point leaves either no file of
// that name or the whole one: the file is written unnamed (O_TMPFILE) and
// linked in at the end. Where the file system has no unnamed files, or the
// target exists already, a temporary name beside it is renamed over it; the
// sweep at start removes such a temporary when a kill left it.
Result<void> write_named(const fs::path& target, std::span<const std::uint8_t> bytes) {
  auto written = util::atomic_file::write(target, bytes);
  if (written.ok()) return error::ok();
  const int err = written.error().system_errno();
  return write_error(err == ENOSPC || err == EDQUOT ? err : EIO);
}

Result<void> write_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  const fs::path dir = target.parent_path();
  const int fd = util::unnamed_file::open_in(dir, 0644);
  if (fd < 0) {
    if (!util::unnamed_file::unsupported(errno)) return write_error(errno);
    return write_named(target, bytes);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  TRY(write_all(fd, bytes));
  if (util::unnamed_file::link(fd, target)) return error::ok();
  // Without /proc (nor the right to link by descriptor) it cannot be linked in.
  if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return write_named(target, bytes);
  if (errno != EEXIST) return write_error(errno);
  // Replacing a file: linked in under a temporary name, then renamed over it.
  const fs::path temp = target.string() + util::temp_name::owned(kTempMark);
  if (!util::unnamed_file::link(fd, temp)) return write_error(errno);
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return write_error(err);
  }
  return error::ok();
}

// The files and directories one import creates below the book directory, so a
// failed import can take back exactly those and nothing that was there before
// (another format's import of the same bytes, a cover set by hand).
class CreatedFiles {
 public:
  // Creates `dir` and its missing ancestors, remembering those it made. Each
  // directory is looked at once per import, so a resource costs the depth of
  // its own path at most.
  Result<void> make_dir(const fs::path& dir) {
    if (dir.empty() || known_dirs_.contains(dir.native())) return error::ok();
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
      known_dirs_.insert(dir.native());
      return error::ok();
    }
    if (dir.parent_path() != dir) TRY(make_dir(dir.parent_path()));
    if (fs::create_directory(dir, ec)) {
      dirs_.push_back(dir);
    } else if (ec || !fs::is_directory(dir, ec)) {
      return write_error(ec ? ec.value() : ENOTDIR);
    }
    known_dirs_.insert(dir.native());
    return error::ok();
  }

  Result<void> write(const fs::path& target, std::span<const std::uint8_t> bytes) {
    TRY(make_dir(target.parent_path()));
    std::error_code ec;
    const bool existed = fs::exists(target, ec);
    TRY(write_file(target, bytes));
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
    known_dirs_.clear();
  }

  // `dir` was removed by someone else: make_dir() makes it again.
  void forget_dir(const fs::path& dir) { known_dirs_.erase(dir.native()); }

 private:
  std::vector<fs::path> files_;
  std::vector<fs::path> dirs_;  // in the order they were made
  std::unordered_set<std::string> known_dirs_;
};

// A lock on a book's directory (flock on the directory itself): imports
// share it while they write and store, the sweep at start takes it alone.
// Released when the process ends, however it ends.
class BookDirHold {
 public:
  static std::optional<BookDirHold> try_exclusive(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    BookDirHold hold(fd);
    const auto got = util::file_lock::try_lock(fd, util::file_lock::Mode::kExclusive);
    if (got.outcome != util::file_lock::Attempt::Outcome::kTaken) return std::nullopt;
    return hold;
  }
  // Waits for a sweep holding it; fails with the open's or the lock's errno.
  // Where the file system has no locks it goes on without one: the sweep
  // cannot take such a directory alone either, so it never removes it.
  static Result<BookDirHold> shared(const fs::path& dir, struct stat& seen) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return write_error(errno);
    BookDirHold hold(fd);
    const auto got = util::file_lock::lock(fd, util::file_lock::Mode::kShared);
    if (got.outcome == util::file_lock::Attempt::Outcome::kFailed) return write_error(got.error);
    if (::fstat(fd, &seen) != 0) return write_error(errno);
    return hold;
  }
  BookDirHold(BookDirHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BookDirHold& operator=(BookDirHold&&) = delete;
  ~BookDirHold() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit BookDirHold(int fd) : fd_(fd) {}
  int fd_;
};

// The book directory made (if missing) and held shared. A sweep may have
// removed it between its making and the lock: then it is made again.
Result<BookDirHold> hold_book_dir(CreatedFiles& created, const fs::path& dir) {
  for (int attempt = 1;; ++attempt) {
    TRY(created.make_dir(dir));
    struct stat held {};
    auto hold = BookDirHold::shared(dir, held);
    struct stat now {};
    if (hold.ok() && ::stat(dir.c_str(), &now) == 0 && now.st_ino == held.st_ino &&
        now.st_dev == held.st_dev)
      return hold;
    if (attempt == 3) return hold.ok() ? write_error(ENOENT) : std::move(hold).error();
    created.forget_dir(dir);
  }
}

Result<void> write_resources(CreatedFiles& created, const fs::path& book_dir,
                             const std::vector<BookResource>& resources) {
  for (const BookResource& resource : resources) {
    const auto relative = safe_relative_path(resource.path);
    if (!relative) return Error::ebook("资源路径非法");
    TRY(created.write(book_dir / *relative, resource.bytes));
  }
  return error::ok();
}

// The feed row, its title and icon, the chapters (stored read): all or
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
  TRY(store::articles::insert_new_on(*tx, feed.id, articles, store::articles::Inserted::kRead));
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
    case EbookFormat::Txt:
      if (txt::has_too_many_lines(bytes)) return Error::ebook(std::string(txt::kTooManyLinesText));
      book = txt::read_txt(bytes);
      if (!txt::kept_its_text(book)) return Error::ebook(std::string(txt::kUnreadableText));
      break;
    case EbookFormat::Epub:
      book = TRY(epub::read_epub(bytes, base));
      break;
    case EbookFormat::Mobi:
      book = TRY(mobi::read_mobi(bytes, base));
      break;
    case EbookFormat::Pdf:
      // The viewer would open it at "第 1 / 0 页".
      if (pdf::shows_no_page(bytes)) return Error::ebook(std::string(pdf::kNoPagesText));
      book.resources.push_back({"book.pdf", {bytes.begin(), bytes.end()}, "application/pdf"});
      break;
  }
  if (book.title.empty()) book.title = title_from_file_name(file_name);
  if (*format == EbookFormat::Pdf && book.chapters.empty())
    book.chapters.push_back({book.title, "", pdf_chapter_text(bytes.size())});
  if (book.chapters.size() > kMaxChapters)
    return Error::ebook("章节数超过 " + std::to_string(kMaxChapters) + " 上限");
  if (kept_bytes(book) > kept_limit(bytes.size())) return content_too_large(bytes.size());
  if (book.chapters.empty()) return Error::ebook("没有解析出任何章节内容");

  for (const BookChapter& chapter : book.chapters) {
    if (chapter.html.size() > kMaxChapterBytes || chapter.text.size() > kMaxChapterBytes)
      return chapter_too_large();
  }

  // One decode for both: a slow image costs its time once.
  std::optional<std::string> icon;
  if (book.cover) {
    if (auto made = cover::cover_and_icon(book.cover->bytes)) {
      book.resources.push_back({"cover.jpg", std::move(made->jpeg), "image/jpeg"});
      icon = std::move(made->icon);
    }
  }
  const std::uint64_t chapter_count = book.chapters.size();
  const std::vector<records::NewArticle> articles =
      chapters_to_articles(std::move(book.chapters), url, book.author);

  CreatedFiles created;
  std::optional<BookDirHold> hold;
  if (!book.resources.empty()) {
    // Held until the row is stored, so that a sweep in another instance
    // never takes these files for a killed import's.
    auto held = hold_book_dir(created, ebooks_dir / hash);
    if (!held.ok()) {
      created.discard();
      return std::move(held).error();
    }
    hold.emplace(std::move(*held));
  }
  if (auto written = write_resources(created, ebooks_dir / hash, book.resources); !written.ok()) {
    created.discard();
    return std::move(written).error();
  }
  auto feed = store_book(pool, url, folder_id, book.title, icon, articles);
  if (!feed.ok()) {
    // Another import of the same book won the race (another instance): its
    // feed holds the same book in the same files, and this one answers as
    // a repeated import does.
    if (feed.error().kind() == error::Kind::FeedExists) {
      auto winner = TRY(store::pool::query_one(pool, "SELECT * FROM feeds WHERE url = ?",
                                               store::feeds::decode_feed, url));
      if (winner) return EbookImportResult{winner->id, std::move(winner->title), 0, true};
    }
    created.discard();
    return std::move(feed).error();
  }
  return EbookImportResult{feed->id, std::move(book.title), chapter_count, false};
}

Result<SweepReport> sweep_unowned(const store::Pool& pool, const fs::path& ebooks_dir) {
  SweepReport report;
  std::error_code ec;
  if (!fs::is_directory(ebooks_dir, ec)) return report;
  // The hashes of every e-book feed at once; a directory outside them is
  // asked about again once it is held, as an import may have stored its row
  // meanwhile.
  const std::vector<std::string> urls = TRY(
      store::pool::query_all(pool, "SELECT url FROM feeds WHERE substr(url, 1, 8) = 'ebook://'",
                             [](const store::db::Row& row) { return row.get_at<std::string>(0); }));
  std::unordered_set<std::string> owned;
  for (const std::string& url : urls) {
    const std::string_view rest = std::string_view(url).substr(url.rfind('/') + 1);
    owned.emplace(rest);
  }
  for (auto it = fs::directory_iterator(ebooks_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    std::error_code ignored;
    // Only book directories: whatever else lies here is not ours to judge.
    if (name.size() != 64 || !book_hash("ebook://x/" + name) || !it->is_directory(ignored))
      continue;
    // An import in progress (here or in another instance) holds its
    // directory; it is looked at again at the next start.
    auto lock = BookDirHold::try_exclusive(dir);
    if (!lock) continue;
    if (!owned.contains(name) && !TRY(store::feeds::is_book_hash_used(pool, name))) {
      fs::remove_all(dir, ignored);
      ++report.books_removed;
      continue;
    }
    std::error_code walk;
    for (auto f = fs::recursive_directory_iterator(dir, walk);
         !walk && f != fs::recursive_directory_iterator(); f.increment(walk)) {
      if (f->path().filename().string().find(kTempMark) == std::string::npos) continue;
      if (fs::is_regular_file(f->symlink_status(ignored)) && fs::remove(f->path(), ignored))
        ++report.temporaries_removed;
    }
  }
  return report;
}

}  // namespace ebook
