// OPML import and export commands: import_opml subscribes every feed of a
// document (optionally into its folders), export_opml returns the document of
// the current subscriptions, export_opml_to writes it to a file. They run as
// tasks; an import writes its folders and feeds in one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lib/command_context.h"
#include "core/error/error.h"
#include "core/json/record.h"
#include "core/opml/opml.h"
#include "core/store/db.h"
#include "core/store/feeds.h"
#include "core/store/pool.h"

namespace commands::opml {

inline constexpr std::string_view kDocumentTitle = "Tessaloom Subscriptions";

// What import_opml answers. `failed` holds [feed URL, message] pairs.
struct OpmlImportResult {
  std::uint64_t added = 0;
  std::uint64_t skipped_existing = 0;
  std::vector<std::vector<std::string>> failed;
};

// What export_opml answers; `count` is the number of feeds in the document.
struct OpmlExport {
  std::string text;
  std::uint64_t count = 0;
};

// The feeds and folders an export writes, in list order.
struct ExportSet {
  std::vector<::opml::FeedOutline> feeds;
  std::vector<::opml::FolderOutline> folders;
};

// Plain feeds of the list, without e-book feeds ("ebook://" addresses).
std::vector<store::Feed> skip_ebook_feeds(std::vector<store::FeedWithCounts> rows);

// The folder id for a folder name read from a document: the local folder of
// that name (feed or book folder), else a new feed folder, on `conn` (the
// import's transaction). Fails with InvalidFolder for a name the folder rule
// refuses, FolderExists when the name belongs to a remote account's folder,
// or Db.
Result<std::int64_t> resolve_import_folder(store::db::Connection& conn, std::string_view name);

// Every feed except e-book feeds, and every folder except book folders. A
// feed in a book folder is exported at the top level. Fails with Db.
Result<ExportSet> build_export(const store::Pool& pool);

// The most feed outlines one import takes. Every feed costs each sidebar load
// and refresh pass its share; larger lists are far beyond any reader's, so a
// document with more is refused whole rather than cut at an arbitrary entry.
inline constexpr std::size_t kMaxImportFeeds = 10'000;
inline constexpr std::string_view kTooManyFeedsText =
    "文件中的订阅超过 10000 个（单次导入的上限），未导入";

// Why import_opml refuses a document without any feed outline: "0 imported"
// would read as if its feeds were all there already.
inline constexpr std::string_view kNoOutlineText = "文件中没有找到订阅（带 xmlUrl 的 outline）";

// The number of distinct addresses the entries name, as normalize_url gives
// them (what kMaxImportFeeds counts).
std::size_t distinct_addresses(const std::vector<::opml::OpmlEntry>& entries);

// Imports `entries` (opml::parse_opml's, in document order) and the folders
// they need in one transaction; per-entry failures are listed, never fatal.
// Each entry's address is stored as url::feed_address::checked_address gives
// it; a refused one is listed with that error. An address named again counts
// as skipped_existing. Listed addresses past kMaxAddressBytes are cut there,
// with "…" after them.
OpmlImportResult import_entries(const store::Pool& pool,
                                const std::vector<::opml::OpmlEntry>& entries,
                                std::optional<std::int64_t> folder_id, bool honor_folders);

// What export_opml_to answers when writing `path` failed with `error`: the
// system's reason, or kDiskFullText when the disk or quota is full.
std::string write_failure_text(const std::string& path, const Error& error);

// The failure row of a document whose markup stopped the reading at `line`:
// the entries before it are imported, what follows is not.
std::vector<std::string> stopped_row(std::uint64_t line);

void register_opml_commands(lib::CommandTable& table);

}  // namespace commands::opml

template <>
struct json::Record<commands::opml::OpmlImportResult> {
  using R = commands::opml::OpmlImportResult;
  static constexpr std::string_view name = "OpmlImportResult";
  static constexpr auto members = std::make_tuple(
      json::required("added", &R::added), json::required("skipped_existing", &R::skipped_existing),
      json::required("failed", &R::failed));
};

template <>
struct json::Record<commands::opml::OpmlExport> {
  using R = commands::opml::OpmlExport;
  static constexpr std::string_view name = "OpmlExport";
  static constexpr auto members =
      std::make_tuple(json::required("text", &R::text), json::required("count", &R::count));
};
