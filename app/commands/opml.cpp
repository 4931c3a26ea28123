#include "app/commands/opml.h"

#include <algorithm>
#include <map>
#include <span>
#include <unordered_set>

#include "app/commands/feeds.h"
#include "app/lib/state.h"
#include "core/store/feeds.h"
#include "core/store/folders.h"
#include "core/store/sync_schedule.h"
#include "core/url/feed_address.h"
#include "core/url/url.h"
#include "core/util/atomic_file.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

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

std::string write_failure_text(const std::string& path, const Error& error) {
  // Told by the code the failure carries, as every other write tells it.
  const std::string reason = error::is_disk_full(error) ? std::string(error::kDiskFullText)
                                                        : util::atomic_file::system_reason(error);
  return "写入失败 " + path + ": " + reason;
}

std::vector<std::string> stopped_row(std::uint64_t line) {
  return {"第 " + std::to_string(line) + " 行", "从这一行起的内容无法解析，其后的订阅未导入"};
}

std::vector<store::Feed> skip_ebook_feeds(std::vector<store::FeedWithCounts> rows) {
  std::vector<store::Feed> feeds;
  feeds.reserve(rows.size());
  for (auto& row : rows) {
    if (row.url.starts_with(kEbookPrefix)) continue;
    feeds.push_back(std::move(static_cast<store::Feed&>(row)));
  }
  return feeds;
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
    if (outline.folder_id && std::find(book_folders.begin(), book_folders.end(),
                                       *outline.folder_id) != book_folders.end())
      outline.folder_id.reset();
    set.feeds.push_back(std::move(outline));
  }
  return set;
}

Result<std::int64_t> resolve_import_folder(store::db::Connection& conn, std::string_view name) {
  const std::string normalized = TRY(store::folders::normalize_name(name));
  if (auto found = TRY(store::folders::find_local_by_name_on(conn, normalized))) return found->id;
  auto created = store::folders::insert_on(conn, normalized, "feed");
  if (created.ok()) return created->id;
  if (created.error().kind() != error::Kind::FolderExists) return std::move(created).error();
  // A name held by a remote account's folder stays refused.
  if (auto found = TRY(store::folders::find_local_by_name_on(conn, normalized))) return found->id;
  return Error::folder_exists(normalized);
}

std::size_t distinct_addresses(const std::vector<::opml::OpmlEntry>& entries) {
  std::unordered_set<std::string> addresses;
  for (const ::opml::OpmlEntry& entry : entries)
    addresses.insert(url::feed_address::normalize_url(entry.xml_url));
  return addresses.size();
}

OpmlImportResult import_entries(const store::Pool& pool,
                                const std::vector<::opml::OpmlEntry>& entries,
                                std::optional<std::int64_t> folder_id, bool honor_folders) {
  OpmlImportResult result;
  using Failure = decltype(result.failed)::value_type;
  // Failures are reported in document order, whichever step found them.
  std::vector<std::pair<std::size_t, Failure>> failures;
  std::size_t position = 0;
  // An address past the bound is shown cut to it: the answer need not carry
  // the megabytes the document did.
  auto shown = [](const std::string& url) {
    if (url.size() <= url::feed_address::kMaxAddressBytes) return url;
    std::size_t cut = url::feed_address::kMaxAddressBytes;
    while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
    return url.substr(0, cut) + "…";
  };
  auto fail_at = [&](std::size_t at, const std::string& url, std::string message) {
    failures.push_back({at, Failure{shown(url), std::move(message)}});
  };
  auto fail = [&](const std::string& url, const Error& error) {
    fail_at(position, url, error::error_message(error));
  };
  auto finish = [&] {
    std::stable_sort(failures.begin(), failures.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, failure] : failures) result.failed.push_back(std::move(failure));
    return result;
  };
  struct Pending {
    const ::opml::OpmlEntry* entry;
    std::string address;
    std::size_t position;
  };
  // Every address is checked before anything is written.
  std::vector<Pending> pending;
  pending.reserve(entries.size());
  for (const ::opml::OpmlEntry& entry : entries) {
    ++position;
    if (url::feed_address::is_book_address(entry.xml_url)) {
      fail_at(position, entry.xml_url, std::string(feeds::kBookAddressText));
      continue;
    }
    auto address = url::feed_address::checked_address(entry.xml_url);
    if (!address.ok()) {
      fail(entry.xml_url, address.error());
      continue;
    }
    pending.push_back({&entry, std::move(address).value(), position});
  }
  if (pending.empty()) return finish();

  // One write transaction for every folder and insert (a folder each
  // outside it cost a commit per folder): a feed that is already there, or
  // a folder name refused, fails only its own statement.
  auto fail_all = [&](const Error& error) {
    for (const Pending& p : pending)
      fail_at(p.position, p.entry->xml_url, error::error_message(error));
    return finish();
  };
  auto interval = store::sync_schedule::load_refresh_interval(pool);
  if (!interval.ok()) return fail_all(interval.error());
  auto tx = pool.begin(store::db::TxMode::Immediate);
  if (!tx.ok()) return fail_all(tx.error());
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
  std::vector<std::pair<std::size_t, Failure>> refused;
  std::map<std::string, Result<std::int64_t>> folders;
  // Addresses added by this import: naming one again needs no statement.
  std::unordered_set<std::string_view> added_addresses;
  for (const Pending& p : pending) {
    std::optional<std::int64_t> target = honor_folders ? std::nullopt : folder_id;
    if (honor_folders && p.entry->folder) {
      auto found = folders.find(*p.entry->folder);
      if (found == folders.end())
        found =
            folders.emplace(*p.entry->folder, resolve_import_folder(**tx, *p.entry->folder)).first;
      if (!found->second.ok()) {
        refused.push_back({p.position, Failure{shown(p.entry->xml_url),
                                               error::error_message(found->second.error())}});
        continue;
      }
      target = *found->second;
    }
    if (added_addresses.contains(p.address)) {
      ++skipped;
      continue;
    }
    auto inserted = store::feeds::insert_on(
        **tx, p.address, target, interval->value_or(store::feeds::kDefaultRefreshInterval));
    if (inserted.ok()) {
      ++added;
      added_addresses.insert(p.address);
    } else if (inserted.error().kind() == error::Kind::FeedExists) {
      ++skipped;
    } else {
      refused.push_back(
          {p.position, Failure{shown(p.entry->xml_url), error::error_message(inserted.error())}});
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
    const ::opml::OpmlRead read = ::opml::read_opml(text, kMaxImportFeeds + 1);
    if (read.entries.empty()) return Outcome::failure(kNoOutlineText);
    if (distinct_addresses(read.entries) > kMaxImportFeeds)
      return Outcome::failure(kTooManyFeedsText);
    OpmlImportResult result =
        import_entries(inv.context().state->store, read.entries, folder_id, honor);
    // What followed a markup error was never read: the answer says so
    // rather than pass for the whole list.
    if (read.stopped_at_line) result.failed.push_back(stopped_row(*read.stopped_at_line));
    return Outcome::value(result);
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
    if (!written.ok()) return Outcome::failure(write_failure_text(path, written.error()));
    return Outcome::value(static_cast<std::uint64_t>(set->feeds.size()));
  });
}

}  // namespace commands::opml
