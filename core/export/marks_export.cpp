/*
 * Turns the highlights and notes of stored articles into Markdown or HTML documents, returned as
 * bytes in memory. parse_scope checks the request, load_marks reads articles and marks, and
 * build_export pairs them up and renders either one plain document or a ZIP; run_export chains the
 * last two. write_file is a separate step that puts finished bytes on disk. The pairing depends on
 * the marks arriving grouped by article, an order set by the SQL here. Rendering and writing go
 * through run_blocking, which makes the caller wait, so their jobs can refer to the caller's data.
 */
#include "core/export/marks_export.h"

#include <cstdio>
#include <exception>
#include <unordered_map>
#include <utility>

#include "core/json/writer.h"
#include "core/runtime/runtime.h"
#include "core/store/db.h"
#include "core/url/url.h"
#include "core/util/atomic_file.h"
#include "core/util/utf8.h"
#include "core/util/util.h"
#include "core/zip/zip.h"

namespace marks_export {
namespace {

using exporter::escape_html;
using exporter::ExportFormat;

// At four bytes each, 60 characters take at most 240 bytes, so a stem used alone as a directory
// name stays within the 255-byte component limit.
constexpr std::size_t kStemChars = 60;
constexpr std::string_view kDefaultColor = "#ffd54f";
constexpr std::string_view kScopeRefused =
    "导出范围无效，支持 all/starred/article；单篇须指定 article_id";
constexpr std::string_view kNothingToExport = "所选范围没有已保存的高亮或批注";
// The class names must match what pen_class returns, and --mark-color is set on each blockquote by
// render_html. The pre-wrap rule keeps line breaks in quotes and notes, which are written without
// <br>.
constexpr std::string_view kCss =
    "body{max-width:68ch;margin:2rem auto;padding:0 1rem;font-family:system-ui,sans-serif;"
    "line-height:1.7}.meta{color:#666;font-size:.9rem}blockquote,.note{white-space:pre-wrap;"
    "overflow-wrap:anywhere}blockquote{margin:1rem 0;padding:.5rem 1rem;border-left:4px solid "
    "var(--mark-color)}.marker{background:var(--mark-color)}.underline,.wavy{text-decoration:"
    "underline;text-decoration-color:var(--mark-color)}.wavy{text-decoration-style:wavy}";

// ?1 is "starred only", ?2 the single article or NULL.
constexpr std::string_view kArticlesSql =
    "SELECT a.id, a.title, a.link, a.author, a.published_at, f.title AS feed_title "
    "FROM articles a JOIN feeds f ON f.id = a.feed_id "
    "WHERE (?1 = 0 OR a.starred = 1) AND (?2 IS NULL OR a.id = ?2) "
    "AND EXISTS (SELECT 1 FROM marks m WHERE m.article_id = a.id) "
    "ORDER BY f.title, a.published_at DESC NULLS LAST, a.id DESC";
// The filter on ?1 and ?2 must stay the same as in kArticlesSql, or marks and articles would no
// longer match. build_export needs article_id as the first sort key.
constexpr std::string_view kMarksSql =
    "SELECT m.* FROM marks m JOIN articles a ON a.id = m.article_id "
    "WHERE (?1 = 0 OR a.starred = 1) AND (?2 IS NULL OR a.id = ?2) "
    "ORDER BY m.article_id, m.created_at, m.id";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The stored colour goes into a style attribute unescaped, so only a plain
// hex colour is let through.
std::string_view mark_color(std::string_view color) {
  // Lengths 4, 7 and 9 are "#" plus 3, 6 or 8 digits, so "#ff0" passes and "#ff00" gets the
  // default. The length is tested first, so color[0] is not read from an empty text.
  const std::size_t n = color.size();
  if ((n != 4 && n != 7 && n != 9) || color[0] != '#') return kDefaultColor;
  for (std::size_t i = 1; i < n; ++i)
    if (!is_hex(color[i])) return kDefaultColor;
  // A view of the caller's text, so the mark must outlive it.
  return color;
}

// Any kind other than "note" is labelled as a highlight.
std::string_view mark_label(const store::Mark& m) { return m.kind == "note" ? "批注" : "高亮"; }

// The result goes into a class attribute unescaped, so an unknown style must become "marker" and
// not pass through. pen_name does pass it through, which is why its callers escape the result.
std::string_view pen_class(std::string_view style) {
  if (style == "underline" || style == "wavy") return style;
  return "marker";
}

// The pen as the notes name it; a style outside the three is written as stored.
std::string_view pen_name(std::string_view style) {
  if (style == "marker") return "荧光笔";
  if (style == "underline") return "下划线";
  if (style == "wavy") return "波浪线";
  return style;
}

std::string article_date(const store::MarksExportArticle& a) {
  return a.published_at ? exporter::calendar_date(*a.published_at) : std::string();
}

// A JSON string also reads as a YAML double-quoted scalar, so it can serve as a front matter
// value.
std::string json_text(std::string_view text) {
  std::string out;
  json::writer::write_text(out, text);
  return out;
}

// A javascript: or data: link would run when clicked in the saved page.
bool is_web_link(std::string_view link) {
  auto parsed = url::parse(link);
  return parsed.ok() && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

// Puts "> " before every line, blank ones included, so the quote stays one block: "a\r\n\nb" gives
// "> a", "> " and "> b". A final line break adds no extra line, and an empty quote writes nothing.
void append_quote_lines(std::string& out, std::string_view quote) {
  std::size_t start = 0;
  while (start < quote.size()) {
    std::size_t end = quote.find('\n', start);
    // Must be worked out before end is overwritten below, because npos is what tells a last line
    // without a break from the others.
    const std::size_t next = end == std::string_view::npos ? quote.size() : end + 1;
    if (end == std::string_view::npos) end = quote.size();
    std::string_view line = quote.substr(start, end - start);
    // end is below the size only when a line feed was found, so a carriage return is dropped only
    // as part of a CR LF pair.
    if (end < quote.size() && line.ends_with('\r')) line.remove_suffix(1);
    out += "> ";
    out += line;
    out += '\n';
    start = next;
  }
}

std::string render_markdown(const store::MarksExportArticle& a,
                            std::span<const store::Mark> marks) {
  std::string out;
  // Front matter values are quoted but not Markdown-escaped, since those backslashes would become
  // part of the value; the heading below needs the escaping instead.
  out += "---\ntitle: " + json_text(a.title);
  out += "\nauthor: " + json_text(a.author);
  out += "\nfeed: " + json_text(a.feed_title);
  out += "\ndate: " + article_date(a);
  out += "\nlink: " + json_text(a.link);
  out += "\n---\n\n# " + escape_markdown(a.title) + "\n\n";
  out += "来源：" + escape_markdown(a.feed_title) + "\n\n";
  std::size_t n = 0;
  for (const store::Mark& m : marks) {
    out += "## " + std::to_string(++n) + ". ";
    out += mark_label(m);
    out += "\n\n";
    // Escaping adds and removes no line breaks, so splitting afterwards gives the same lines as
    // the stored quote.
    append_quote_lines(out, escape_markdown(m.quote));
    if (!m.note.empty()) {
      out += "\n批注：\n\n";
      // Two spaces make each line break a hard break in Markdown.
      for (char c : escape_markdown(m.note)) {
        if (c == '\n') out += "  ";
        out += c;
      }
      out += '\n';
    }
    out += "\n颜色：";
    // Needs no escaping: mark_color returns a checked hex colour or the default.
    out += mark_color(m.color);
    out += " · 笔型：" + escape_markdown(pen_name(m.style)) + "  \n创建：" +
           format_time(m.created_at) + "  \n更新：" + format_time(m.updated_at) + "\n\n";
  }
  return out;
}

std::string render_html(const store::MarksExportArticle& a, std::span<const store::Mark> marks) {
  const std::string title = escape_html(a.title);
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\"><title>";
  out += title + " · 阅读笔记</title>\n<style>";
  out += kCss;
  out += "</style></head><body>\n<h1>" + title + "</h1>\n<p class=\"meta\">" +
         escape_html(a.feed_title) + " · " + escape_html(a.author) + " · " + article_date(a);
  // A link that is not http or https is left out together with its separator.
  if (is_web_link(a.link)) out += " · <a href=\"" + escape_html(a.link) + "\">原文</a>";
  out += "</p>\n";
  std::size_t n = 0;
  for (const store::Mark& m : marks) {
    const std::string_view color = mark_color(m.color);
    out += "<section><h2>" + std::to_string(++n) + ". ";
    out += mark_label(m);
    out += "</h2>\n<blockquote class=\"";
    out += pen_class(m.style);
    // Setting the variable on each blockquote lets all marks share one style sheet and still have
    // their own colours.
    out += "\" style=\"--mark-color:";
    out += color;
    out += "\">" + escape_html(m.quote) + "</blockquote>\n";
    if (!m.note.empty()) out += "<p class=\"note\">批注：\n" + escape_html(m.note) + "</p>\n";
    out += "<p class=\"meta\">颜色：";
    out += color;
    out += " · 笔型：" + escape_html(pen_name(m.style)) + "<br>创建：" + format_time(m.created_at) +
           "<br>更新：" + format_time(m.updated_at) + "</p></section>\n";
  }
  out += "</body></html>\n";
  return out;
}

// The feed part needs no fit_component because file_stem already limits it. The id sits in the
// tail that is never cut, so entries with equal dates and titles keep distinct names, such as
// "2024-05-01-Title-7.md".
std::string entry_name(const store::MarksExportArticle& a, ExportFormat format) {
  const std::string date =
      a.published_at ? exporter::calendar_date(*a.published_at) : std::string("undated");
  // 60 characters can pass 255 bytes (emoji take four each); the id stays.
  return file_stem(a.feed_title) + "/" +
         exporter::fit_component(
             date + "-" + file_stem(a.title),
             "-" + std::to_string(a.id) + "." + std::string(format.extension()));
}

std::vector<std::uint8_t> to_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A job that threw ends as an Io error with the exception's text.
template <class T, class F>
Result<T> run_blocking(runtime::Runtime& rt, F job) {
  try {
    // get waits for the job and rethrows what it threw. This wait is what allows jobs to capture
    // the caller's locals by reference.
    return rt.spawn_blocking(std::move(job)).get();
  } catch (const std::exception& e) {
    return Error::io(e.what());
  } catch (...) {
    // Reached for thrown values not derived from std::exception, which offer no text to pass on.
    return Error::io("blocking task failed");
  }
}

}  // namespace

Result<MarksExportScope> parse_scope(std::string_view scope,
                                     std::optional<std::int64_t> article_id) {
  using Kind = MarksExportScope::Kind;
  // An id given with "all" or "starred" is refused, not ignored: ("all", 5) fails, as does
  // ("article", 0).
  if (scope == "all" && !article_id) return MarksExportScope{Kind::All, 0};
  if (scope == "starred" && !article_id) return MarksExportScope{Kind::Starred, 0};
  if (scope == "article" && article_id && *article_id > 0)
    return MarksExportScope{Kind::SingleArticle, *article_id};
  return Error::invalid_mark(std::string(kScopeRefused));
}

Result<LoadedMarks> load_marks(const store::Pool& pool, const MarksExportScope& scope) {
  // Bound as ?1 in both queries. For a single article it is 0, so the article need not be starred.
  const int starred_only = scope.kind == MarksExportScope::Kind::Starred ? 1 : 0;
  const std::optional<std::int64_t> article = scope.kind == MarksExportScope::Kind::SingleArticle
                                                  ? std::optional(scope.article_id)
                                                  : std::nullopt;
  store::pool::PooledTransaction tx = TRY(pool.begin());
  LoadedMarks loaded;
  loaded.articles = TRY(store::db::query_all(
      *tx, kArticlesSql, store::marks::decode_marks_export_article, starred_only, article));
  // Returns before the marks are read. Every article found has a mark, so an empty list means
  // there is nothing to export.
  if (loaded.articles.empty()) return Error::not_found(std::string(kNothingToExport));
  // Takes the same two values as the first query, inside the same transaction, so each mark
  // belongs to a loaded article.
  loaded.marks =
      TRY(store::db::query_all(*tx, kMarksSql, store::marks::decode_mark, starred_only, article));
  TRY(tx.commit());
  return loaded;
}

std::string render_article_notes(const store::MarksExportArticle& article,
                                 std::span<const store::Mark> marks, ExportFormat format) {
  return format.kind == ExportFormat::Kind::Html ? render_html(article, marks)
                                                 : render_markdown(article, marks);
}

std::string escape_markdown(std::string_view text) {
  // HTML escaping goes first. It writes only named entities, which hold none of the characters
  // escaped below; a numeric one such as &#39; would be broken by the backslash before "#". For
  // example, "a*<b>" becomes "a\*&lt;b&gt;".
  const std::string html = escape_html(text);
  std::string out;
  out.reserve(html.size());
  for (char c : html) {
    switch (c) {
      case '\\':
      case '`':
      case '*':
      case '_':
      case '{':
      case '}':
      case '[':
      case ']':
      case '(':
      case ')':
      case '#':
      case '!':
      case '|':
        out += '\\';
        break;
      default:
        break;
    }
    // Runs for both branches: an escaped character follows its backslash, any other is copied
    // alone.
    out += c;
  }
  return out;
}

std::string format_time(std::int64_t unix_seconds) {
  const util::CivilTime t = util::civil_time_utc(unix_seconds);
  char buf[48];
  // t.seconds counts from the start of the day, so hours, minutes and seconds are split out here.
  // 90061 is one day plus 3661 seconds and gives "1970-01-02 01:01:01 UTC".
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u UTC",
                static_cast<long long>(t.year), t.month, t.day, t.seconds / 3600,
                t.seconds / 60 % 60, t.seconds % 60);
  return buf;
}

std::string file_stem(std::string_view text) {
  const std::string safe = exporter::safe_file_name(text);
  const std::size_t first = safe.find_first_not_of(" .");
  // Covers an empty text and one made only of spaces and full stops, so ".." becomes "untitled"
  // and cannot act as a path step.
  if (first == std::string::npos) return "untitled";
  const std::size_t last = safe.find_last_not_of(" .");
  // A view into safe, so it is copied into a new string before safe goes away.
  const std::string_view kept = std::string_view(safe).substr(first, last - first + 1);
  return std::string(util::utf8::first_scalars(kept, kStemChars));
}

Result<MarksExportFile> build_export(const MarksExportScope& scope, const LoadedMarks& loaded,
                                     ExportFormat format) {
  // The marks arrive sorted by article; each article's run keeps its order.
  std::unordered_map<std::int64_t, std::span<const store::Mark>> by_article;
  // Finds runs of equal article ids: ids 3, 3, 7 give article 3 the marks 0 and 1, and article 7
  // the mark 2. If an article's marks were split into two runs, the second would replace the first
  // in the map.
  for (std::size_t i = 0; i < loaded.marks.size();) {
    std::size_t j = i;
    while (j < loaded.marks.size() && loaded.marks[j].article_id == loaded.marks[i].article_id) ++j;
    // The spans point into loaded.marks without copying, so that vector must not change while they
    // are in use.
    by_article[loaded.marks[i].article_id] =
        std::span<const store::Mark>(loaded.marks).subspan(i, j - i);
    i = j;
  }
  auto marks_of = [&](std::int64_t id) {
    auto it = by_article.find(id);
    // An article without marks gets an empty span, so its document has a heading but no sections.
    return it == by_article.end() ? std::span<const store::Mark>() : it->second;
  };

  MarksExportFile file;
  // Both counts come from the loaded lists, not from the entries written.
  file.files = loaded.articles.size();
  file.marks = loaded.marks.size();
  const std::string ext(format.extension());
  if (scope.kind == MarksExportScope::Kind::SingleArticle) {
    // load_marks already refuses an empty result, but a caller can pass its own lists, and front()
    // needs at least one article.
    if (loaded.articles.empty()) return Error::not_found(std::string(kNothingToExport));
    file.file_name = "Tessaloom-notes-" + std::to_string(scope.article_id) + "." + ext;
    file.bytes =
        to_bytes(render_article_notes(loaded.articles.front(), marks_of(scope.article_id), format));
    return file;
  }

  // The archive appends to file.bytes through this reference, so file must stay in place until the
  // archive is finished.
  std::vector<std::uint8_t>& bytes = file.bytes;
  zip::Writer archive(
      [&bytes](std::span<const std::uint8_t> chunk) -> Result<void> {
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        return error::ok();
      },
      util::unix_now());
  for (const store::MarksExportArticle& article : loaded.articles) {
    TRY(archive.add(entry_name(article, format),
                    render_article_notes(article, marks_of(article.id), format)));
  }
  // Writes the ZIP's closing directory into bytes; without it the entries could not be read back
  // as an archive.
  TRY(archive.finish());
  file.file_name = "Tessaloom-notes." + ext + ".zip";
  return file;
}

Result<MarksExportFile> run_export(runtime::Runtime& rt, const store::Pool& pool,
                                   const MarksExportScope& scope, ExportFormat format) {
  LoadedMarks loaded = TRY(load_marks(pool, scope));
  // scope and loaded are captured by reference, which holds because run_blocking does not return
  // before the job has ended.
  return run_blocking<MarksExportFile>(
      rt, [&scope, &loaded, format] { return build_export(scope, loaded, format); });
}

Result<std::filesystem::path> write_file(runtime::Runtime& rt, const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes) {
  // The span is copied but not the bytes it points to; they only need to last until this call
  // returns. A failure leaves here through TRY, so path is returned only after a successful write.
  TRY(run_blocking<void>(rt, [&path, bytes]() -> Result<void> {
    auto written = util::atomic_file::write_flushed(path, bytes, ".tessaloom-export-");
    // The temporary name is ours, not the user's: only the system's reason is shown.
    if (!written.ok())
      return Error::io(util::atomic_file::system_reason(written.error()))
          .caused_by(written.error());
    return written;
  }));
  return path;
}

}  // namespace marks_export
