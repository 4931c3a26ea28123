// The highlights-and-notes export: the articles of a scope that carry marks,
// each rendered as one Markdown or HTML document listing its marks, packed as
// a single document (one article) or an in-memory ZIP (starred or all), and
// the atomic write of the result. Pure functions are safe on any thread;
// load_marks, run_export and write_file block, so they run on runtime tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/export/export.h"
#include "core/json/record.h"
#include "core/store/marks.h"
#include "core/store/pool.h"

namespace runtime {
class Runtime;
}

namespace marks_export {

struct MarksExportScope {
  enum class Kind { All, Starred, SingleArticle };
  Kind kind = Kind::All;
  std::int64_t article_id = 0;  // SingleArticle only, greater than 0
  bool operator==(const MarksExportScope&) const = default;
};

// The articles of a scope in export order (feed title, newest first, higher
// id first) and all their marks, grouped by article, oldest first, id
// breaking ties. Every article has at least one mark.
struct LoadedMarks {
  std::vector<store::MarksExportArticle> articles;
  std::vector<store::Mark> marks;
};

// The built export: one document or a whole ZIP archive.
struct MarksExportFile {
  std::string file_name;  // "Tessaloom-notes-{id}.{ext}" or "Tessaloom-notes.{ext}.zip"
  std::vector<std::uint8_t> bytes;
  std::uint64_t files = 0;  // documents (articles)
  std::uint64_t marks = 0;
};

// The reply of export_marks.
struct MarksExportResult {
  std::uint64_t files = 0;
  std::uint64_t marks = 0;
  std::string path;  // as the caller sent it
};

// The reply of prepare_marks_export: the same file in standard padded base64.
struct MarksExportPreview {
  std::uint64_t files = 0;
  std::uint64_t marks = 0;
  std::string filename;
  std::string data_base64;
};

// "all" or "starred" without an id, "article" with an id above 0 (texts
// byte for byte). Anything else fails with InvalidMark.
Result<MarksExportScope> parse_scope(std::string_view scope,
                                     std::optional<std::int64_t> article_id);

// Reads the scope's articles and marks in one transaction, so both lists
// describe the same moment. Fails with NotFound when no article of the scope
// has a mark, or with Db.
Result<LoadedMarks> load_marks(const store::Pool& pool, const MarksExportScope& scope);

// One article's document with `marks` (its own, in order). Never fails.
std::string render_article_notes(const store::MarksExportArticle& article,
                                 std::span<const store::Mark> marks, exporter::ExportFormat format);

// escape_html, then a backslash before each of \ ` * _ { } [ ] ( ) # ! |.
std::string escape_markdown(std::string_view text);

// "YYYY-MM-DD hh:mm:ss UTC" of Unix seconds (negative ones too).
std::string format_time(std::int64_t unix_seconds);

// A file-name part: safe_file_name, spaces and full stops trimmed from both
// ends, "untitled" when nothing is left, cut to 60 characters.
std::string file_stem(std::string_view text);

// Renders the loaded marks: the one document for SingleArticle, otherwise a
// ZIP with "{feed}/{date}-{title}-{id}.{ext}" per article, every entry stamped
// with the current time. Blocking (Deflate). Fails with Zip.
Result<MarksExportFile> build_export(const MarksExportScope& scope, const LoadedMarks& loaded,
                                     exporter::ExportFormat format);

// load_marks on the calling thread, then build_export on the blocking pool.
// Fails as those do, or with Io carrying the text of a build that threw.
Result<MarksExportFile> run_export(runtime::Runtime& rt, const store::Pool& pool,
                                   const MarksExportScope& scope, exporter::ExportFormat format);

// Replaces `path` with `bytes` on the blocking pool (".tessaloom-export-…"
// beside it, flushed to the disk, renamed over it, then the directory
// flushed: util::atomic_file::write_flushed). Returns `path`. Fails with Io carrying the system's
// description; the target is then as it was and no temporary file is left.
Result<std::filesystem::path> write_file(runtime::Runtime& rt, const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes);

}  // namespace marks_export

template <>
struct json::Record<marks_export::MarksExportResult> {
  using R = marks_export::MarksExportResult;
  static constexpr std::string_view name = "MarksExportResult";
  static constexpr auto members =
      std::make_tuple(json::required("files", &R::files), json::required("marks", &R::marks),
                      json::required("path", &R::path));
};

template <>
struct json::Record<marks_export::MarksExportPreview> {
  using R = marks_export::MarksExportPreview;
  static constexpr std::string_view name = "MarksExportPreview";
  static constexpr auto members = std::make_tuple(
      json::required("files", &R::files), json::required("marks", &R::marks),
      json::required("filename", &R::filename), json::required("data_base64", &R::data_base64));
};
