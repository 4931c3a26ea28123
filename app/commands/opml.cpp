#include "app/commands/opml.h"

#include <algorithm>
#include <map>
#include <span>

#include "app/commands/feeds.h"
#include "app/lib/state.h"
#include "core/store/feeds.h"
#include "core/store/folders.h"
#include "core/store/sync_schedule.h"
#include "core/url/feed_address.h"
#include "core/url/url.h"
#include "core/util/atomic_file.h"
#include "core/util/utf8.h"

namespace commands::opml {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

constexpr std::string_view kEbookPrefix = "ebook://";

// The HTTP client's own test of an address, on what the insert would store:
// file:, gopher: and the like would only fail every refresh.
bool is_fetchable(std::string_view xml_url) {
  const auto parsed = url::parse(url::feed_address::normalize_url(xml_url));
  if (!parsed.ok()) return false;
  return (parsed->scheme() == "http" || parsed->scheme() == "https") && parsed->has_host() &&
         !parsed->hostname().empty();
}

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

OpmlImportResult import_entries(const store::Pool& pool,
                                const std::vector<::opml::OpmlEntry>& entries,
                                std::optional<std::int64_t> folder_id, bool honor_folders) {
  OpmlImportResult result;
  using Failure = decltype(result.failed)::value_type;
  // Failures are reported in document order, whichever step found them.
  std::vector<std::pair<std::size_t, Failure>> failures;
  std::size_t position = 0;
  auto fail_at = [&](std::size_t at, const std::string& url, const Error& error) {
    failures.push_back({at, Failure{url, error::error_message(error)}});
  };
  auto fail = [&](const std::string& url, const Error& error) { fail_at(position, url, error); };
  auto finish = [&] {
    std::stable_sort(failures.begin(), failures.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, failure] : failures) result.failed.push_back(std::move(failure));
    return result;
  };
  struct Pending {
    const ::opml::OpmlEntry* entry;
    std::optional<std::int64_t> folder;
    std::size_t position;
  };
  // The folders are found before any feed is written.
  std::map<std::string, Result<std::int64_t>> folders;
  std::vector<Pending> pending;
  pending.reserve(entries.size());
  for (const ::opml::OpmlEntry& entry : entries) {
    ++position;
    // A blank address would be normalised into a junk "https://" feed.
    if (util::utf8::trim(entry.xml_url).empty()) {
      fail(entry.xml_url, Error::url("订阅地址为空"));
      continue;
    }
    if (url::feed_address::is_book_address(entry.xml_url)) {
      failures.push_back({position, Failure{entry.xml_url, std::string(feeds::kBookAddressText)}});
      continue;
    }
    if (!is_fetchable(entry.xml_url)) {
      fail(entry.xml_url, Error::url(std::string(kUnfetchableText)));
      continue;
    }
    std::optional<std::int64_t> target = honor_folders ? std::nullopt : folder_id;
    if (honor_folders && entry.folder) {
      auto found = folders.find(*entry.folder);
      if (found == folders.end())
        found = folders.emplace(*entry.folder, resolve_import_folder(pool, *entry.folder)).first;
      if (!found->second.ok()) {
        fail(entry.xml_url, found->second.error());
        continue;
      }
      target = *found->second;
    }
    pending.push_back({&entry, target, position});
  }
  if (pending.empty()) return finish();

  // One write transaction for every insert: a feed that is already there
  // fails only its own statement.
  auto fail_all = [&](const Error& error) {
    for (const Pending& p : pending) fail_at(p.position, p.entry->xml_url, error);
    return finish();
  };
  auto interval = store::sync_schedule::load_refresh_interval(pool);
  if (!interval.ok()) return fail_all(interval.error());
  auto tx = pool.begin(store::db::TxMode::Immediate);
  if (!tx.ok()) return fail_all(tx.error());
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
  std::vector<std::pair<std::size_t, Failure>> refused;
  for (const Pending& p : pending) {
    auto inserted = store::feeds::insert_on(**tx, p.entry->xml_url, p.folder,
                                            interval->value_or(store::feeds::kDefaultRefreshInterval));
    if (inserted.ok()) {
      ++added;
    } else if (inserted.error().kind() == error::Kind::FeedExists) {
      ++skipped;
    } else {
      refused.push_back({p.position, Failure{p.entry->xml_url, error::error_message(inserted.error())}});
    }
  }
  if (auto committed = tx->commit(); !committed.ok()) return fail_all(committed.error());
  result.added = added;
  result.skipped_existing = skipped;
  failures.insert(failures.end(), refused.begin(), refused.end());
  return finish();
}

void register_opml_commands(lib::CommandTable& table) {
  table.add("import_opml", Mode::Task, [](Invocation& inv) {
    const std::string text = ARG(inv.arg<std::string>("text"));
    const auto folder_id = ARG(inv.opt<std::int64_t>("folderId"));
    const bool honor = ARG(inv.arg<bool>("honorOpmlFolders"));
    // One more than the limit tells a document at the limit from one past it.
    const std::vector<::opml::OpmlEntry> entries = ::opml::parse_opml(text, kMaxImportFeeds + 1);
    if (entries.empty()) return Outcome::failure(kNoOutlineText);
    if (entries.size() > kMaxImportFeeds) return Outcome::failure(kTooManyFeedsText);
    return Outcome::value(import_entries(inv.context().state->store, entries, folder_id, honor));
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
