// One sync pass of a remote account, and the server side of subscribing and
// unsubscribing. A pass logs in, uploads the queued read/starred changes,
// mirrors the subscriptions and their groups as local feeds and folders in
// one transaction, then pages the items in as articles, one transaction per
// page, keeping a resumable cursor on the account row. The pass takes no
// lock: callers keep two passes of one account apart. Blocking; any thread
// but the event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/items.h"
#include "core/account/session.h"
#include "core/error/error.h"
#include "core/json/record.h"
#include "core/store/accounts.h"
#include "core/store/pool.h"

namespace secret {
class Sealer;
}

namespace account {

struct SyncReport {
  std::int64_t account_id = 0;
  std::uint64_t feeds = 0;
  std::uint64_t articles = 0;
  std::uint64_t uploaded = 0;
  std::optional<std::string> notice;
  // Why the item pages ended before the server's last page, when they did.
  std::optional<std::string> paging;
};

// The most item pages one pass asks for; the stored cursor resumes the rest.
inline constexpr std::size_t kMaxPagesPerPass = 100;

inline constexpr std::string_view kFeverNotice =
    "Fever 接口只同步已读和收藏，订阅和取消订阅请在服务器的网页界面中操作。";

// The login input of a stored row; fails with Json on a kind text that names
// no kind, and with Account when the credential can no longer be opened.
Result<AccountInput> account_from_row(const store::accounts::Account& row);

// The whole pass. Item pages end at the server's last page, and also on a
// page that brings no item new to the pass, on a cursor the pass already
// sent (both empty the stored cursor), or after kMaxPagesPerPass pages
// (the cursor stays for the next pass); `paging` then says which.
// Fails with NotFound "account" when there is no such row,
// with the login's error, with the first failed upload (after the rest of the
// pass ran), or with the failure of the subscription or item phase.
Result<SyncReport> sync_remote_account(const store::Pool& pool, const secret::Sealer& sealer,
                                       std::int64_t account_id);

struct UploadOutcome {
  std::uint64_t uploaded = 0;        // changes in accepted batches
  std::optional<Error> first_error;  // of the first batch that failed
};

// The upload phase: the account's queued changes go up in batches of one
// field and value (up to 50 per request where the service takes a list; a
// Fever mark and a Miniflux star one at a time), with one Google Reader API
// edit token for the whole phase. A batch's rows leave the queue, in one
// transaction, only once the server accepted it, and only where they still
// hold what was sent; a failed batch stays queued and the rest go on.
// Fails with Db only (listing the queue or forgetting an accepted batch).
Result<UploadOutcome> upload_pending_states(const store::Pool& pool, const Session& session,
                                            std::int64_t account_id);

// The subscription list as the server gives it. A list that is missing or
// not an array fails with Account: only an explicit empty list means none.
Result<std::vector<RemoteFeed>> list_subscriptions(const Session& session);

// Mirrors `feeds` as the account's local feeds and folders in one
// transaction, deleting local feeds the list lacks, then the account's
// folders that no listed group maps to and that hold no feed. Fails with Db.
Result<void> mirror_subscriptions(const store::Pool& pool, std::int64_t account_id,
                                  const std::vector<RemoteFeed>& feeds);

// Stores one page of items in one transaction; items without a remote id or
// whose feed has no local mapping are passed over. Fails with Db.
Result<void> store_items(const store::Pool& pool, std::int64_t account_id,
                         const std::vector<RemoteEntry>& items);

// Subscribes the account to `url` on its server (Fever refuses). Logs in
// first; no local row changes. A refusal fails with Account in words of its
// own: the status and the cause the server wrote (Google Reader API,
// Miniflux), or what TT-RSS's code means.
Result<void> subscribe_remote(const store::Pool& pool, const secret::Sealer& sealer,
                              std::int64_t account_id, const std::string& url);

// Cancels the subscription behind the account's local feed `feed_id` on the
// server, then deletes the local feed. NotFound "account" / "account feed"
// when the account or the mapping is missing. A refusal (a status, or
// TT-RSS's error) that the server's list explains by lacking the feed counts
// as done; otherwise the local feed stays and it fails with Account (Net,
// and the login's errors, as they come).
Result<void> unsubscribe_feed(const store::Pool& pool, const secret::Sealer& sealer,
                              std::int64_t account_id, std::int64_t feed_id);

}  // namespace account

template <>
struct json::Record<account::SyncReport> {
  static constexpr std::string_view name = "SyncReport";
  static constexpr auto members =
      std::make_tuple(json::required("account_id", &account::SyncReport::account_id),
                      json::required("feeds", &account::SyncReport::feeds),
                      json::required("articles", &account::SyncReport::articles),
                      json::required("uploaded", &account::SyncReport::uploaded),
                      json::optional("notice", &account::SyncReport::notice),
                      json::optional("paging", &account::SyncReport::paging));
};
