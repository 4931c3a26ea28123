// The article export: one Markdown or HTML document per article, packed into
// one ZIP archive with a directory per feed, plus the name and escaping rules
// the marks export shares. The namespace is `exporter` because `export` is a
// keyword. Pure functions are safe on any thread; write_archive blocks on the
// store and the file system, so it runs on a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/store/articles.h"
#include "core/store/pool.h"

namespace exporter {

struct ExportFormat {
  enum class Kind { Markdown, Html };
  Kind kind = Kind::Markdown;

  // Exactly "markdown" or "md" -> Markdown, exactly "html" -> HTML; any other text
  // (other letter cases too) fails with InvalidExportFormat carrying it.
  static Result<ExportFormat> parse(std::string_view text);
  // "md" or "html".
  std::string_view extension() const;
  bool operator==(const ExportFormat&) const = default;
};

// The reply of the export: documents written and the target path as given.
struct ExportResult {
  std::uint64_t files = 0;
  std::string path;
};

// `text` with & < > and the double quote escaped, for element content and
// attribute values; the apostrophe stays.
std::string escape_html(std::string_view text);

// One file-name component safe on Windows: \ / : * ? " < > | and control
// characters become "_", then White_Space is trimmed from both ends.
// Nothing else changes; the result is not shortened.
std::string safe_file_name(std::string_view text);

// The most bytes an archive path component may take: what ordinary file
// systems give one name, so the archive unpacks anywhere.
inline constexpr std::size_t kMaxComponentBytes = 255;

// The longest start of valid UTF-8 `text` of at most `max_bytes` bytes that
// ends at a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// `head` + `tail` as one path component within kMaxComponentBytes: `head` is
// cut at a character boundary, `tail` (the part that makes the name unique,
// such as "-{id}.{ext}") is kept whole.
std::string fit_component(std::string_view head, std::string_view tail);

// The UTC calendar date of a Unix time as "YYYY-MM-DD".
std::string calendar_date(std::int64_t unix_seconds);

// "{feed}/{date}-{title}-{id}.{ext}": the cleaned feed title ("feed" when it
// cleans to nothing or only full stops), the date or "undated", the cleaned
// title ("untitled" when empty) cut to 60 characters, the id. Each component
// is cut to kMaxComponentBytes (fit_component), the "-{id}.{ext}" kept.
std::string article_file_name(const store::Article& article, ExportFormat format);

// A text as a YAML double-quoted scalar: backslash, double quote, line
// breaks and every character YAML may not carry raw are escaped, so the value
// reads back as exactly the stored text (ill-formed UTF-8 as U+FFFD).
std::string quote_front_matter(std::string_view text);

// The document of one article: Markdown with a front matter and the plain
// text, or an HTML page with the sanitised content. Never fails.
std::string render_document(const store::Article& article, ExportFormat format);

// Writes the scope's articles into a ZIP at `target`, each entry stamped with
// `modified_at` (Unix seconds). The archive goes to a temporary file beside
// the target and replaces it only when complete, so on any failure an
// existing target is left as it was. Articles are read and rendered one at a
// time. Returns the number of documents written. Fails with Db, with Io
// carrying only the system's message, or with Zip.
Result<std::uint64_t> write_archive(const store::Pool& pool,
                                    const store::articles::ExportScope& scope, ExportFormat format,
                                    const std::filesystem::path& target, std::int64_t modified_at);

}  // namespace exporter

template <>
struct json::Record<exporter::ExportResult> {
  using R = exporter::ExportResult;
  static constexpr std::string_view name = "ExportResult";
  static constexpr auto members =
      std::make_tuple(json::required("files", &R::files), json::required("path", &R::path));
};
