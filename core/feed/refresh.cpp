/*
 * Carries a feed from its stored row through a fetch and back into the store. refresh_feed drives
 * the steps in a fixed order, handing the fetch two lookups into the store so that parsing can
 * tell held entries from new ones. The address, title and icon steps compare the document with the
 * caller's snapshot of the row and return early when there is nothing to do. An icon search is
 * packed into a value of its own, so it can run within the refresh or later elsewhere.
 */
#include "core/feed/refresh.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/feed/fulltext.h"
#include "core/feed/icon.h"
#include "core/store/articles.h"
#include "core/store/official.h"
#include "core/store/rules.h"
#include "core/url/url.h"
#include "core/util/util.h"

namespace feed::refresh {
namespace {

// Records the failure and passes `cause` on, or the record's own error.
Error failed_with(const store::Pool& pool, std::int64_t feed_id, Error cause) {
  if (auto recorded = store::feeds::record_fetch_failure(pool, feed_id); !recorded.ok())
    return std::move(recorded).error();
  return cause;
}

// An address that does not parse gives no icon, just as a fruitless fetch does, so run_icon_search
// goes on to the page in both cases.
std::optional<std::string> icon_from_url(const fetch::SharedHttpClient& client,
                                         std::string_view address,
                                         const std::function<bool()>& cancelled) {
  auto icon_url = url::parse(address);
  if (!icon_url.ok()) return std::nullopt;
  return icon::fetch_icon(client, *icon_url, cancelled);
}

// The entries of the feed's document the store holds already, so that the parse skips them;
// none in the announcement feed, whose known entries are rewritten. A failed look skips none:
// storing the entries meets the same fault and reports it.
parse::KnownGuids held_entries(const store::Pool& pool, const store::Feed& feed) {
  if (feed.is_system && feed.url == store::official::kAnnouncementsFeedUrl) return {};
  // The lookup copies the feed's id but only refers to the pool, which must outlive it.
  return [&pool, id = feed.id](std::span<const std::string> guids) {
    auto held = store::articles::known_guids(pool, id, guids);
    // The answer holds one flag for each guid asked about; a failed look at three guids gives
    // three times false.
    return held.ok() ? std::move(held).value() : std::vector<bool>(guids.size(), false);
  };
}

// What the store holds under a guid, so that entries sharing a link tell the one stored
// under it from new ones. A failed look finds none.
parse::HeldUnder held_article(const store::Pool& pool, const store::Feed& feed) {
  if (feed.is_system && feed.url == store::official::kAnnouncementsFeedUrl) return {};
  return [&pool, id = feed.id](const std::string& guid) -> std::optional<parse::HeldArticle> {
    auto held = store::articles::title_and_time(pool, id, guid);
    // A store error and a guid without an article look the same to the parse.
    if (!held.ok() || !*held) return std::nullopt;
    return parse::HeldArticle{std::move((*held)->first), (*held)->second};
  };
}

}  // namespace

RefreshOutcome outcome_of(const Result<RefreshOutcome>& result) {
  if (result.ok()) return result.value();
  return Failed{error::error_message(result.error())};
}

Result<void> maybe_update_address(const store::Pool& pool, const store::Feed& feed,
                                  const discovery::FetchedFeed& fetched) {
  if (feed.is_system || feed.account_id) return error::ok();
  // Both addresses must match to skip the write: when url is unchanged but final_url differs, the
  // store is still asked to update.
  if (fetched.url == feed.url && fetched.final_url == feed.url) return error::ok();
  return store::feeds::update_feed_url(pool, feed.id, fetched.url, fetched.final_url);
}

Result<void> maybe_update_title(const store::Pool& pool, const store::Feed& feed,
                                const discovery::FetchedFeed& fetched) {
  const parse::ParsedFeed& parsed = fetched.feed;
  // A document without a title also leaves the stored site alone, even if it names a new one.
  if (parsed.title.empty()) return error::ok();
  if (parsed.title == feed.title && parsed.site_url == feed.site_url) return error::ok();
  return store::feeds::set_title_and_site(pool, feed.id, parsed.title, parsed.site_url);
}

// Gives 3600 seconds for one miss or fewer, 7200 for two and 14400 for three. The eighth miss
// gives 460800; the ninth would give 921600 and is held to the week's 604800.
std::int64_t icon_retry_delay(std::int64_t misses) {
  if (misses <= 1) return kIconRetryFirstSeconds;
  // Bounds the shift so that a large count cannot overflow; the cap already applies from the ninth
  // miss on.
  if (misses - 1 >= 16) return kIconRetryMaxSeconds;
  return std::min(kIconRetryFirstSeconds << (misses - 1), kIconRetryMaxSeconds);
}

Result<void> maybe_find_icon(const store::Pool& pool, const fetch::SharedHttpClient& client,
                             const store::Feed& feed, const discovery::FetchedFeed& fetched,
                             const std::function<void(IconSearch)>& defer) {
  if (feed.icon) return error::ok();
  std::optional<store::feeds::IconRetry> retry =
      TRY(store::feeds::icon_retry(pool, feed.id, feed.url));
  // A search is due from the very second retry_at names.
  if (retry && util::unix_now() < retry->retry_at) return error::ok();
  const parse::ParsedFeed& parsed = fetched.feed;
  // The search owns copies of all it needs, so a deferred one does not depend on the feed or the
  // document still being there. It takes the old back-off along, from which the next miss is
  // counted.
  IconSearch search{feed.id, feed.url, parsed.image,
                    parsed.site_url.empty() ? fetched.url : parsed.site_url, std::move(retry)};
  if (defer) {
    defer(std::move(search));
    return error::ok();
  }
  // The icon itself is not needed here; only a store error matters to the refresh.
  TRY(run_icon_search(pool, client, search));
  return error::ok();
}

// Tries the feed's own image first and the page only when that gives nothing. Cancellation is
// checked after both, so even an icon already found is dropped once the caller has cancelled, and
// no miss is recorded against the feed.
Result<std::optional<std::string>> run_icon_search(const store::Pool& pool,
                                                   const fetch::SharedHttpClient& client,
                                                   const IconSearch& search,
                                                   const std::function<bool()>& cancelled) {
  std::optional<std::string> found;
  if (search.image) found = icon_from_url(client, *search.image, cancelled);
  if (!found) {
    // A page address that does not parse leaves nothing found, which counts as a miss like any
    // other.
    if (auto page_url = url::parse(search.page); page_url.ok())
      found = icon::site_icon(client, *page_url, cancelled);
  }
  // Cut short, the search proved nothing about the site.
  if (cancelled && cancelled()) return std::optional<std::string>();
  if (!found) {
    // Counts on from the back-off that ran out: after two misses this one is the third, and the
    // next search waits 14400 seconds.
    const std::int64_t misses = search.retry ? search.retry->misses + 1 : 1;
    TRY(store::feeds::set_icon_retry(pool, search.feed_id, search.feed_url,
                                     {misses, util::unix_now() + icon_retry_delay(misses)}));
    return std::optional<std::string>();
  }
  // The icon is stored before the back-off is cleared. If clearing fails, the feed still has its
  // icon, and maybe_find_icon stops at that before reading any back-off.
  TRY(store::feeds::set_icon(pool, search.feed_id, *found));
  if (search.retry) TRY(store::feeds::clear_icon_retry(pool, search.feed_id));
  return found;
}

Result<RefreshOutcome> refresh_feed(const store::Pool& pool, const fetch::SharedHttpClient& client,
                                    const store::Feed& feed, const Options& options) {
  auto fetched = discovery::fetch_or_discover(client, feed.url, {feed.etag, feed.last_modified},
                                              options.discovery_deadline, held_entries(pool, feed),
                                              held_article(pool, feed));
  if (!fetched.ok()) return failed_with(pool, feed.id, std::move(fetched).error());
  // Success without a document means that the feed has not changed, so the remaining steps have
  // nothing to work on.
  if (!fetched->has_value()) {
    TRY(store::feeds::record_fetch_success(pool, feed.id, std::nullopt, std::nullopt));
    return NotModified{};  // built in place: a moved-in variant warned as maybe uninitialised
  }
  const discovery::FetchedFeed& document = **fetched;

  // Runs before anything else of the document is stored, so a refused address leaves title, icon
  // and articles untouched.
  if (auto moved = maybe_update_address(pool, feed, document); !moved.ok())
    return failed_with(pool, feed.id, std::move(moved).error());
  TRY(maybe_update_title(pool, feed, document));
  TRY(maybe_find_icon(pool, client, feed, document, options.defer_icon_search));

  const std::vector<std::int64_t> new_ids =
      TRY(store::articles::upsert_fetched(pool, feed.id, document.feed.articles));
  if (!new_ids.empty()) {
    // Rules run before full texts are fetched, and both see only the ids this refresh added.
    TRY(store::rules::apply_to_new_articles(pool, new_ids));
    if (feed.parse_mode == "fulltext") fulltext::fetch_new_fulltexts(pool, client, new_ids);
  }
  // The validators are written last. Were they stored first and the articles then failed, the next
  // conditional fetch could answer "not modified" and those entries would be passed over.
  TRY(store::feeds::record_fetch_success(pool, feed.id, document.etag, document.last_modified));
  return Fetched{new_ids.size()};
}

}  // namespace feed::refresh
