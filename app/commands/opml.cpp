#include "app/commands/opml.h"

#include <algorithm>
#include <span>

#include "app/lib/state.h"
#include "core/store/folders.h"
#include "core/util/atomic_file.h"
#include "core/util/utf8.h"

namespace commands::opml {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

constexpr std::string_view kEbookPrefix = "ebook://";

std::string export_text(const ExportSet& set) {
  return ::opml::write_opml(kDocumentTitle, set.feeds, set.folders);
}

}  // namespace

std::vector<store::Feed> skip_ebook_feeds(std::vector<store::FeedWithCounts> rows) {
  std::vector<store::Feed> feeds;
  feeds.reserve(rows.size());
  for (auto& row : rows) {
    if (row.url.starts_with(kEbookPrefix)) continue;
    feeds.push_back(std::move(static_cast<store::Feed&>(row)));
  }
  return feeds;
}

Result<std::int64_t> resolve_import_folder(const store::Pool& pool, std::string_view name) {
  const std::string normalized = TRY(store::folders::normalize_name(name));
  if (auto found = TRY(store::folders::find_local_by_name(pool, normalized))) return found->id;
  auto created = store::folders::create_feed_folder(pool, normalized);
  if (created.ok()) return created->id;
  if (created.error().kind() != error::Kind::FolderExists) return std::move(created).error();
  // Another import or command may have created it in between; a name held by
  // a remote account's folder stays refused.
  if (auto found = TRY(store::folders::find_local_by_name(pool, normalized))) return found->id;
  return Error::folder_exists(normalized);
}

Result<ExportSet> build_export(const store::Pool& pool) {
  std::vector<store::Feed> feeds = skip_ebook_feeds(TRY(store::feeds::list_with_counts(pool)));
  auto folders = TRY(store::folders::list_with_counts(pool));
  ExportSet set;
  std::vector<std::int64_t> book_folders;
  for (auto& folder : folders) {
    if (folder.kind == "book") {
      book_folders.push_back(folder.id);
      continue;
    }
    set.folders.emplace_back(folder.id, std::move(folder.name));
  }
  set.feeds.reserve(feeds.size());
  for (auto& feed : feeds) {
    ::opml::FeedOutline outline{std::move(feed.url), std::move(feed.title),
                                std::move(feed.site_url), feed.folder_id};
    // A book folder is not an OPML folder, but its web feeds are still
    // subscriptions: keep them, at the top level.
    if (outline.folder_id &&
        std::find(book_folders.begin(), book_folders.end(), *outline.folder_id) !=
            book_folders.end())
      outline.folder_id.reset();
    set.feeds.push_back(std::move(outline));
  }
  return set;
}

OpmlImportResult import_entries(const store::Pool& pool, std::string_view text,
                                std::optional<std::int64_t> folder_id, bool honor_folders) {
  OpmlImportResult result;
  auto fail = [&](const std::string& url, const Error& error) {
    result.failed.push_back({url, error::error_message(error)});
  };
  for (const ::opml::OpmlEntry& entry : ::opml::parse_opml(text)) {
    // A blank address would be normalised into a junk "https://" feed.
    if (util::utf8::trim(entry.xml_url).empty()) {
      fail(entry.xml_url, Error::url("订阅地址为空"));
      continue;
    }
    std::optional<std::int64_t> target = honor_folders ? std::nullopt : folder_id;
    if (honor_folders && entry.folder) {
      auto resolved = resolve_import_folder(pool, *entry.folder);
      if (!resolved.ok()) {
        fail(entry.xml_url, resolved.error());
        continue;
      }
      target = *resolved;
    }
    auto inserted = store::feeds::insert(pool, entry.xml_url, target);
    if (inserted.ok()) {
      ++result.added;
    } else if (inserted.error().kind() == error::Kind::FeedExists) {
      ++result.skipped_existing;
    } else {
      fail(entry.xml_url, inserted.error());
    }
  }
  return result;
}

void register_opml_commands(lib::CommandTable& table) {
  table.add("import_opml", Mode::Task, [](Invocation& inv) {
    const std::string text = ARG(inv.arg<std::string>("text"));
    const auto folder_id = ARG(inv.opt<std::int64_t>("folderId"));
    const bool honor = ARG(inv.arg<bool>("honorOpmlFolders"));
    return Outcome::value(import_entries(inv.context().state->store, text, folder_id, honor));
  });

  table.add("export_opml", Mode::Task, [](Invocation& inv) {
    auto set = build_export(inv.context().state->store);
    if (!set.ok()) return Outcome::error(set.error());
    return Outcome::value(OpmlExport{export_text(*set), set->feeds.size()});
  });

  table.add("export_opml_to", Mode::Task, [](Invocation& inv) {
    const std::string path = ARG(inv.arg<std::string>("path"));
    auto set = build_export(inv.context().state->store);
    if (!set.ok()) return Outcome::error(set.error());
    const std::string text = export_text(*set);
    // Beside the target, then renamed over it: a failed write keeps the old file whole.
    auto written = util::atomic_file::write(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written.ok())
      return Outcome::failure("写入失败 " + path + ": " + util::atomic_file::system_reason(written.error()));
    return Outcome::value(static_cast<std::uint64_t>(set->feeds.size()));
  });
}

}  // namespace commands::opml
