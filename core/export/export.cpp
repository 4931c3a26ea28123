/*
 * Renders stored articles as Markdown or HTML documents and streams them into one ZIP archive on
 * disk. write_archive drives the work: it reads the ids, then fetches, names and renders one
 * article per step, and the archive's bytes pass through a lambda into an atomic file writer. The
 * archive has to be finished before the file is committed. Text is cleaned according to where it
 * lands: safe_file_name for paths, quote_front_matter for YAML values, escape_html for page text
 * and attributes. Apart from write_archive, the functions work only on their arguments.
 */
#include "core/export/export.h"

#include <cstdio>
#include <optional>
#include <span>

#include "core/feed/sanitize.h"
#include "core/url/url.h"
#include "core/util/atomic_file.h"
#include "core/util/utf8.h"
#include "core/util/util.h"
#include "core/zip/zip.h"

namespace exporter {
namespace {

// Counts characters, not bytes: 60 four-byte characters take 240 bytes, which is why fit_component
// still has to check the whole name.
constexpr std::size_t kTitleChars = 60;

// The C0 range, DEL and the C1 range. File names and front matter both rely on it, so a change
// here alters both.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Empty for an undated article, which leaves the date line or field blank; file names say
// "undated" instead.
std::string document_date(const store::Article& article) {
  return article.published_at ? calendar_date(*article.published_at) : std::string();
}

// The first `limit` scalars of valid UTF-8 `text`.
std::string_view first_scalars(std::string_view text, std::size_t limit) {
  // decode moves pos past one character, so pos ends on a character boundary. The result is a view
  // into text and must not outlive it.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) util::utf8::decode(text, pos);
  return text.substr(0, pos);
}

void append_hex_escape(std::string& out, char prefix, char32_t c, int digits) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\%c%0*X", prefix, digits, static_cast<unsigned>(c));
  out += buf;
}

bool is_web_link(std::string_view link) {
  auto parsed = url::parse(link);
  return parsed.ok() && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

std::string render_markdown(const store::Article& a) {
  std::string out;
  // The title counts twice because it appears in the front matter and again as the heading.
  out.reserve(a.content_text.size() + a.title.size() * 2 + 256);
  out += "---\ntitle: " + quote_front_matter(a.title);
  out += "\nauthor: " + quote_front_matter(a.author);
  out += "\nfeed: " + quote_front_matter(a.feed_title);
  // Needs no quotes: the value is either digits and hyphens or nothing.
  out += "\ndate: " + document_date(a);
  // Quoted like the others: a bare link with ": " or " #" would not read back.
  out += "\nlink: " + quote_front_matter(a.link);
  out += "\n---\n\n# ";
  out += a.title;
  out += "\n\n";
  out += a.content_text;
  out += '\n';
  return out;
}

std::string render_html(const store::Article& a) {
  const std::string title = escape_html(a.title);
  std::string out;
  out.reserve(a.content_html.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">\n<title>";
  out += title;
  out +=
      "</title>\n<style>body{max-width:68ch;margin:2rem auto;padding:0 1rem;"
      "font-family:Georgia,serif;line-height:1.7}.meta{color:#666;font-size:.9rem}</style>"
      "</head><body>\n<h1>";
  out += title;
  out += "</h1>\n<p class=\"meta\">" + escape_html(a.feed_title) + " · " + escape_html(a.author) +
         " · " + document_date(a) + " · ";
  // A javascript: or data: link would run when clicked in the saved page.
  if (is_web_link(a.link))
    out += "<a href=\"" + escape_html(a.link) + "\">原文</a></p>\n<hr>\n";
  else
    out += "<a>原文</a></p>\n<hr>\n";
  // Feed HTML is untrusted: the saved page gets what the reading view shows.
  out += feed::sanitize::sanitize_html(a.content_html, std::string_view(a.link));
  out += "\n</body></html>\n";
  return out;
}

// Puts the system's reason in place of an Io error's own message and keeps the original as the
// cause. Other kinds pass through unchanged, so write_archive can hand any file or archive failure
// to it.
Error system_error(Error error) {
  if (error.kind() != error::Kind::Io) return error;
  return Error::io(util::atomic_file::system_reason(error)).caused_by(error);
}

}  // namespace

// Accepts both results of extension(), so a format survives a round trip through its file
// extension.
Result<ExportFormat> ExportFormat::parse(std::string_view text) {
  if (text == "markdown" || text == "md") return ExportFormat{Kind::Markdown};
  if (text == "html") return ExportFormat{Kind::Html};
  return Error::invalid_export_format(std::string(text));
}

std::string_view ExportFormat::extension() const { return kind == Kind::Html ? "html" : "md"; }

// Works byte by byte because the four characters are ASCII and cannot occur inside a multi-byte
// UTF-8 sequence. Call it once per text: a second pass would turn &lt; into &amp;lt;. Attributes
// built from the result must use double quotes.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string safe_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = util::utf8::decode(text, pos);
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        out += '_';
        // Continues the while loop, not the switch, so the replaced character is not appended a
        // second time below.
        continue;
      default:
        break;
    }
    if (is_control(c))
      out += '_';
    else
      util::utf8::append(out, c);
  }
  // Trimming comes after replacement, so a trailing line break has already become "_" and stays,
  // while trailing spaces go.
  return std::string(util::utf8::trim(out));
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; if it is a continuation byte, the cut would split a
  // character, so end moves back. "aé" is 61 C3 A9: with a limit of 2, end steps from A9 to C3 and
  // the result is "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string fit_component(std::string_view head, std::string_view tail) {
  // The test keeps the unsigned subtraction from wrapping. The tail "-42.md" leaves 249 bytes for
  // the head; a tail of 255 bytes or more leaves none and is still written whole.
  const std::size_t room = tail.size() < kMaxComponentBytes ? kMaxComponentBytes - tail.size() : 0;
  std::string out(cut_at_char_boundary(head, room));
  out += tail;
  return out;
}

std::string calendar_date(std::int64_t unix_seconds) {
  const util::CivilTime t = util::civil_time_utc(unix_seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(t.year), t.month,
                t.day);
  return buf;
}

std::string article_file_name(const store::Article& article, ExportFormat format) {
  // A cut may end the feed name in white space, which safe_file_name trims.
  std::string feed =
      safe_file_name(cut_at_char_boundary(safe_file_name(article.feed_title), kMaxComponentBytes));
  // The search also finds nothing in an empty name, so one test covers "" and names such as "..",
  // which would otherwise act as a relative path step.
  if (feed.find_first_not_of('.') == std::string::npos) feed = "feed";
  const std::string date =
      article.published_at ? calendar_date(*article.published_at) : std::string("undated");
  const std::string title = safe_file_name(article.title.empty() ? "untitled" : article.title);
  // The title is cleaned before it is joined, so a slash in it cannot add a directory level.
  const std::string head = date + "-" + std::string(first_scalars(title, kTitleChars));
  // The id keeps articles with equal dates and titles apart. With 60 four-byte characters the head
  // is 11 + 240 = 251 bytes; "-42.md" leaves 249, so the cut falls back to 247 and 59 characters
  // remain.
  return feed + "/" +
         fit_component(head,
                       "-" + std::to_string(article.id) + "." + std::string(format.extension()));
}

std::string quote_front_matter(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = util::utf8::decode(text, pos);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // Line feed, carriage return and tab were handled above. The highest control character is
    // 0x9F, so two hex digits are enough.
    if (is_control(c)) {
      append_hex_escape(out, 'x', c, 2);
    } else if (c == 0x2028 || c == 0x2029 || c == 0xFFFE || c == 0xFFFF) {
      // Line and paragraph separators break lines in YAML; the last two are
      // not characters a YAML stream may hold.
      append_hex_escape(out, 'u', c, 4);
    } else {
      util::utf8::append(out, c);
    }
  }
  out += '"';
  return out;
}

std::string render_document(const store::Article& article, ExportFormat format) {
  return format.kind == ExportFormat::Kind::Html ? render_html(article) : render_markdown(article);
}

Result<std::uint64_t> write_archive(const store::Pool& pool,
                                    const store::articles::ExportScope& scope, ExportFormat format,
                                    const std::filesystem::path& target, std::int64_t modified_at) {
  // Read before the writer is created, so a failure here returns before the target is touched.
  const std::vector<std::int64_t> ids = TRY(store::articles::export_ids(pool, scope));
  auto file = util::atomic_file::Writer::create(target);
  if (!file.ok()) return system_error(std::move(file).error());
  // The lambda refers to file, which is declared first and therefore outlives the archive.
  zip::Writer archive([&file](std::span<const std::uint8_t> bytes) { return file->append(bytes); },
                      modified_at);
  std::uint64_t written = 0;
  for (const std::int64_t id : ids) {
    // One article at a time; one removed since the id list was read is skipped.
    std::optional<store::Article> article = TRY(store::articles::get_with_feed_title(pool, id));
    // Skipped articles are not counted, so the returned number can be lower than the number of
    // ids.
    if (!article) continue;
    auto added =
        archive.add(article_file_name(*article, format), render_document(*article, format));
    if (!added.ok()) return system_error(std::move(added).error());
    ++written;
  }
  // Finishing writes the ZIP's closing directory through the lambda, so it must come before the
  // commit. Both also run when there were no ids, and the result is then 0.
  if (auto done = archive.finish(); !done.ok()) return system_error(std::move(done).error());
  if (auto committed = file->commit(); !committed.ok())
    return system_error(std::move(committed).error());
  return written;
}

}  // namespace exporter
