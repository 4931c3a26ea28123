/*
 * Keeps a remote account's feeds and articles mirrored in the local database and sends local
 * changes the other way. A sync logs in, uploads queued read and star changes in batches, mirrors
 * the subscription list, then reads article pages and stores them, saving a cursor as it goes. The
 * order matters: articles are attached through the feed mapping that the mirroring step writes.
 * Each service has its own branch for building requests and reading replies, while paging and
 * storage are shared. Subscribing and unsubscribing go to the server first, and local data follows
 * its answer.
 */
#include "core/account/sync.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "core/json/writer.h"
#include "core/store/official.h"
#include "core/url/url.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace account {
namespace {

using store::accounts::PendingState;

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value::Object out;
  for (const auto& [key, value] : members) out.push_back({std::string(key), value});
  return json::Value::object(std::move(out));
}

// An unsigned decimal cursor: an optional "+", digits only; anything else is 0.
std::uint64_t parse_offset(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A partial read is caught by the end check: "12x" leaves 12 in `out` but returns 0. The empty
  // cursor of a new pass also gives 0, the first page.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

// The most changes one request carries. FreshRSS took 50 "i" values in one
// edit-tag post; Fever marks one item per call; a Miniflux star is a toggle
// of one entry, sent alone.
constexpr std::size_t kUploadBatch = 50;

// A limit of 1 makes plan_batches give a change a request of its own. The field matters for
// Miniflux alone: its read status is set for a list of ids, its star entry by entry.
std::size_t batch_limit(Kind kind, std::string_view field) {
  switch (kind) {
    case Kind::FreshRss:
    case Kind::GoogleReader:
    case Kind::Ttrss:
      return kUploadBatch;
    case Kind::Miniflux:
      return field == "read" ? kUploadBatch : 1;
    case Kind::Fever:
      return 1;
  }
  return 1;
}

// Changes that go up in one request: one field, one value.
struct Batch {
  std::string field;
  bool value = false;
  // Points into the queue given to plan_batches, which must outlive the batches and stay
  // unmodified. A planned batch holds at least one change, which the front() calls in upload_batch
  // rely on.
  std::vector<const PendingState*> changes;
};

// Whether `change` may share a request. Ids that a service reads as numbers
// and that do not read as one go alone: a TT-RSS id holding a comma would
// otherwise name other articles in the comma list, and a bad Miniflux id
// fails by itself.
bool batchable(Kind kind, const PendingState& change) {
  if (kind == Kind::Ttrss || kind == Kind::Miniflux)
    return parse_signed(change.remote_id).has_value();
  return true;
}

// The queue cut into batches by field and value, each batch in queue order,
// batches in the order of their first change. The queue holds one row per
// item and field, so no two batches touch the same flag of the same item and
// their order cannot change what the server ends up with.
std::vector<Batch> plan_batches(Kind kind, const std::vector<PendingState>& queue) {
  std::vector<Batch> batches;
  // The batch still filling for each field and value, by index.
  std::array<std::optional<std::size_t>, 4> filling;
  for (const PendingState& change : queue) {
    const std::size_t limit = batch_limit(kind, change.field);
    if (limit == 1 || !batchable(kind, change)) {
      batches.push_back({change.field, change.value, {&change}});
      continue;
    }
    // Slots 0 and 1 hold unread and read, 2 and 3 unstarred and starred, so a change that removes
    // a star lands in slot 2. The slot stores an index and not a pointer, because push_back may
    // move the batches.
    auto& at = filling[(change.field == "read" ? 0 : 2) + (change.value ? 1 : 0)];
    // A full batch is left as it is and a new one takes over its slot: 120 read marks for FreshRSS
    // give batches of 50, 50 and 20.
    if (!at || batches[*at].changes.size() >= limit) {
      at = batches.size();
      batches.push_back({change.field, change.value, {}});
    }
    batches[*at].changes.push_back(&change);
  }
  return batches;
}

std::string state_tag(bool read) {
  return std::string("user/-/state/com.google/") + (read ? "read" : "starred");
}

// The bookmark call flips the star without naming a target value, so the current state is fetched
// first and the call is made just when it differs. A repeat after a lost reply then finds both
// equal and sends nothing.
Result<void> upload_miniflux_star(const Session& s, const PendingState& change) {
  const auto id = parse_signed(change.remote_id);
  if (!id) return Error::account("文章编号无效");
  // The path is built from the parsed number, not the stored text, so "+7" becomes "7" and stray
  // characters cannot reach the URL.
  const std::string entry = std::to_string(*id);
  const json::Value current =
      TRY(send_request(s, miniflux::request(s, "GET", "v1/entries/" + entry)));
  const json::Value* starred = current.find("starred");
  const bool server_starred = starred != nullptr && starred->is_bool() && starred->as_bool();
  if (server_starred == change.value) return error::ok();
  return send_for_status(s, miniflux::request(s, "PUT", "v1/entries/" + entry + "/bookmark"));
}

// One request for the whole batch (a Miniflux star and Fever: its one change).
// `edit_token` is the pass's Google Reader API edit token.
Result<void> upload_batch(const Session& s, const Batch& batch, std::string& edit_token) {
  const bool read = batch.field == "read";
  switch (s.account.kind) {
    case Kind::FreshRss:
    case Kind::GoogleReader: {
      Pairs form;
      // One "i" for each article, then one "a" (add) or "r" (remove) for the tag they share.
      // Unstarring two articles sends both ids and "r" with user/-/state/com.google/starred.
      for (const PendingState* change : batch.changes) form.emplace_back("i", change->remote_id);
      form.emplace_back(batch.value ? "a" : "r", state_tag(read));
      return greader::post(s, "edit-tag", std::move(form), edit_token);
    }
    case Kind::Miniflux: {
      if (!read) return upload_miniflux_star(s, *batch.changes.front());
      json::Value::Array ids;
      for (const PendingState* change : batch.changes) {
        const auto id = parse_signed(change->remote_id);
        if (!id) return Error::account("文章编号无效");
        ids.push_back(json::Value::integer(*id));
      }
      http::client::Request req = miniflux::request(s, "PUT", "v1/entries");
      req.headers.emplace_back("Content-Type", "application/json");
      json::writer::write_value(
          req.body, object({{"entry_ids", json::Value::array(std::move(ids))},
                            {"status", json::Value::string(batch.value ? "read" : "unread")}}));
      return send_for_status(s, req);
    }
    case Kind::Ttrss: {
      std::string ids;
      for (const PendingState* change : batch.changes) {
        if (!ids.empty()) ids += ',';
        ids += change->remote_id;
      }
      // The two fields count in opposite directions: field 2 takes mode 0 for read and 1 for
      // unread, field 0 takes mode 1 for starred and 0 for unstarred.
      const int mode = read ? (batch.value ? 0 : 1) : (batch.value ? 1 : 0);
      TRY(ttrss::request(s, object({{"op", json::Value::string("updateArticle")},
                                    {"article_ids", json::Value::string(ids)},
                                    {"field", json::Value::integer(read ? 2 : 0)},
                                    {"mode", json::Value::integer(mode)}})));
      return error::ok();
    }
    case Kind::Fever: {
      const char* as =
          read ? (batch.value ? "read" : "unread") : (batch.value ? "saved" : "unsaved");
      TRY(fever::request(s,
                         {{"mark", "item"}, {"as", as}, {"id", batch.changes.front()->remote_id}}));
      return error::ok();
    }
  }
  return error::ok();
}

// Drops the batch's rows that still hold what was sent, in one transaction.
Result<void> forget_uploaded(const store::Pool& pool, const Batch& batch) {
  // Called once the server has accepted the batch, so a failed send leaves its rows queued. A flag
  // the user changed again during the request keeps its row and goes up with the next upload.
  store::pool::PooledTransaction tx = TRY(pool.begin(store::db::TxMode::Immediate));
  for (const PendingState* change : batch.changes)
    TRY(store::accounts::delete_uploaded_state(*tx, *change));
  return tx.commit();
}

Error malformed_list() { return Error::account("服务器给出的订阅列表缺失或格式不对"); }

struct Page {
  std::vector<RemoteEntry> items;
  std::optional<std::string> next;
  bool stalled = false;  // a next page offered that cannot bring anything new
};

// Reads one page and leaves the store alone. An empty cursor starts from the beginning for each of
// the kinds. A reply that lacks a usable item list gives an empty page and not an error, and the
// caller decides whether paging can go on.
Result<Page> fetch_page(const Session& s, const std::string& cursor) {
  Page page;
  switch (s.account.kind) {
    case Kind::FreshRss:
    case Kind::GoogleReader: {
      http::client::Request req =
          greader::request(s, "stream/contents/user/-/state/com.google/reading-list");
      Pairs query{{"output", "json"}, {"n", "200"}};
      if (!cursor.empty()) query.emplace_back("c", cursor);
      req.url = with_query(req.url, query);
      const json::Value reply = TRY(send_request(s, req));
      if (const json::Value* items = reply.find("items"); items && items->is_array())
        for (const json::Value& item : items->as_array())
          page.items.push_back(greader::item_from_json(item));
      if (const json::Value* c = reply.find("continuation");
          c && c->is_string() && !c->as_string().empty())
        page.next = c->as_string();
      return page;
    }
    case Kind::Miniflux: {
      const std::uint64_t offset = parse_offset(cursor);
      http::client::Request req = miniflux::request(s, "GET", "v1/entries");
      // Ascending ids put newer entries at the end, so articles arriving during the pass do not
      // shift the offsets still to be read.
      req.url = with_query(req.url, {{"limit", "200"},
                                     {"offset", std::to_string(offset)},
                                     {"order", "id"},
                                     {"direction", "asc"}});
      const json::Value reply = TRY(send_request(s, req));
      if (const json::Value* items = reply.find("entries"); items && items->is_array())
        for (const json::Value& item : items->as_array())
          page.items.push_back(miniflux::entry_from_json(item));
      const auto total = json_integer(reply.find("total"));
      // The offset advances by what came back, not by the limit. With a total of 450 and offset
      // 200, a page of 200 gives 400 and a next page; the following 50 items reach 450 and end the
      // pass. An empty page ends it whatever the total says.
      const std::uint64_t seen = offset + page.items.size();
      if (!page.items.empty() && total && *total >= 0 && static_cast<std::uint64_t>(*total) > seen)
        page.next = std::to_string(seen);
      return page;
    }
    case Kind::Ttrss: {
      const std::uint64_t skip = parse_offset(cursor);
      const json::Value content =
          TRY(ttrss::request(s, object({{"op", json::Value::string("getHeadlines")},
                                        {"feed_id", json::Value::integer(-4)},
                                        {"is_cat", json::Value::boolean(false)},
                                        {"view_mode", json::Value::string("all_articles")},
                                        {"show_content", json::Value::boolean(true)},
                                        {"limit", json::Value::integer(200)},
                                        {"skip", json::Value::count(skip)},
                                        {"order_by", json::Value::string("date_reverse")}})));
      if (content.is_array())
        for (const json::Value& item : content.as_array())
          page.items.push_back(ttrss::headline_from_json(item));
      // No total is read here, so a full page is the sign that more may follow. With exactly 400
      // articles the offsets run 0, 200 and 400, and the third, empty page ends the pass.
      if (page.items.size() == 200) page.next = std::to_string(skip + 200);
      return page;
    }
    case Kind::Fever: {
      const json::Value reply =
          TRY(fever::request(s, {{"items", ""}, {"since_id", cursor.empty() ? "0" : cursor}}));
      if (const json::Value* items = reply.find("items"); items && items->is_array())
        for (const json::Value& item : items->as_array())
          page.items.push_back(fever::item_from_json(item));
      // A page of 50 is taken as full, and the highest id in it becomes the next since_id. The
      // search for the largest makes the order of the items irrelevant; ids that are not numbers
      // are passed over, and a page without a numeric id ends the pass.
      if (page.items.size() == 50) {
        std::optional<std::int64_t> largest;
        for (const RemoteEntry& e : page.items)
          if (auto id = parse_signed(e.remote_id); id && (!largest || *id > *largest)) largest = id;
        if (largest) page.next = std::to_string(*largest);
        // A full page with nothing above since_id cannot move the pass on.
        const auto since = parse_signed(cursor);
        // With cursor "120" and ids up to 110, the next since_id would move backwards, so the page
        // is marked stalled. Without a cursor there is nothing to compare with.
        page.stalled = largest && since && *largest <= *since;
      }
      return page;
    }
  }
  return page;
}

// The name of a new folder for `group`: the group itself when free, else
// "{group} · {account}", then " 2", " 3", ... until one is free.
Result<std::string> free_folder_name(store::db::Connection& tx, const std::string& group,
                                     std::int64_t account_id) {
  auto taken = [&tx](const std::string& name) -> Result<bool> {
    auto row = TRY(store::db::query_one(tx, "SELECT id FROM folders WHERE name=?",
                                        store::db::column<std::int64_t>("id"), name));
    return row.has_value();
  };
  // For account 7 and group "News" the tries are "News", "News · 7", "News · 7 2", "News · 7 3".
  // Running inside the caller's write transaction keeps the name free until the insert.
  if (!TRY(taken(group))) return group;
  const std::string base = group + " \xC2\xB7 " + std::to_string(account_id);
  if (!TRY(taken(base))) return base;
  for (int n = 2;; ++n) {
    std::string name = base + " " + std::to_string(n);
    if (!TRY(taken(name))) return name;
  }
}

// None means that the account has no such feed locally: mirror_subscriptions then creates one,
// while store_items leaves the article out.
Result<std::optional<std::int64_t>> account_feed_of(store::db::Connection& conn,
                                                    std::int64_t account_id,
                                                    std::string_view remote_id) {
  return store::db::query_one(
      conn, "SELECT feed_id FROM account_feeds WHERE account_id=? AND remote_id=?",
      store::db::column<std::int64_t>("feed_id"), account_id, remote_id);
}

// A subscription the server refused with a status: the cause it wrote when
// it wrote one (a feed already there, a page that is no feed), else what to
// check.
Error refused_subscription(int status, const std::string& cause) {
  std::string text = "服务器没有订阅这个地址（HTTP " + std::to_string(status) + "）";
  if (!cause.empty()) return Error::account(text + "，服务器的说明：" + cause);
  if (status == 401 || status == 403)
    return Error::account(text + "：这个账户可能没有订阅的权限，或登录已失效");
  return Error::account(text + "，也没有说明原因：请检查订阅地址是否正确，以及服务器能否访问它");
}

// TT-RSS answers subscribeToFeed with a code in "status" (0: already there,
// 1: added) and sometimes a "message".
Result<void> ttrss_subscription(const json::Value& content) {
  const json::Value* status = content.find("status");
  const auto code = status != nullptr ? json_integer(status->find("code")) : std::nullopt;
  if (code == 0 || code == 1) return error::ok();
  // A missing code becomes -1 to reach the default case, where `code` itself still tells a missing
  // code from an unlisted one.
  const std::int64_t number = code.value_or(-1);
  std::string text;
  switch (number) {
    case 2:
      text = "服务器认为这个订阅地址无效，请检查地址是否写对";
      break;
    case 3:
      text = "这个地址是网页，服务器在其中没有找到订阅源；请填写订阅源本身的地址";
      break;
    case 4:
      text = "这个地址是网页，其中有多个订阅源；请填写其中一个订阅源的地址";
      break;
    case 5:
      text = "服务器下载不到这个地址的内容，请确认地址正确、服务器能访问它";
      break;
    case 6:
      text = "这个地址的内容不是有效的订阅源（XML 无法解析）";
      break;
    default:
      text = code ? "服务器没有订阅这个地址（代码 " + std::to_string(number) + "）"
                  : std::string("服务器没有订阅这个地址，也没有说明原因");
  }
  const std::string message = status != nullptr ? json_text(*status, "message") : std::string();
  if (!message.empty())
    text += "。服务器的说明：" + std::string(util::utf8::first_scalars(message, 200));
  return Error::account(text);
}

// Loads the account, turns the row into login input and logs in. `row_out` is filled before the
// network login; the sync takes its cursor and the kind name from it.
Result<Session> login_row(const store::Pool& pool, const secret::Sealer& sealer,
                          std::int64_t account_id, store::accounts::Account* row_out = nullptr) {
  auto row = TRY(store::accounts::get(pool, sealer, account_id));
  if (!row) return Error::not_found("account");
  AccountInput input = TRY(account_from_row(*row));
  if (row_out != nullptr) *row_out = *row;
  return login(std::move(input));
}

}  // namespace

Result<AccountInput> account_from_row(const store::accounts::Account& row) {
  AccountInput input;
  input.kind = TRY(kind_from_text(row.kind));
  input.name = row.name;
  input.endpoint = row.endpoint;
  input.username = row.username;
  input.credential = TRY(store::accounts::credential_or_reask(row));
  return input;
}

// The outer shape is checked before decoding, since the decoders report nothing: they would turn a
// broken reply into an empty list, and mirroring that would delete the account's feeds. A proper
// empty array passes and does mean that nothing is subscribed.
Result<std::vector<RemoteFeed>> list_subscriptions(const Session& s) {
  switch (s.account.kind) {
    case Kind::FreshRss:
    case Kind::GoogleReader: {
      http::client::Request req = greader::request(s, "subscription/list");
      req.url = with_query(req.url, {{"output", "json"}});
      const json::Value reply = TRY(send_request(s, req));
      const json::Value* list = reply.find("subscriptions");
      if (list == nullptr || !list->is_array()) return malformed_list();
      return greader::feeds_from_json(reply);
    }
    case Kind::Miniflux: {
      const json::Value reply = TRY(send_request(s, miniflux::request(s, "GET", "v1/feeds")));
      if (!reply.is_array()) return malformed_list();
      return miniflux::feeds_from_json(reply);
    }
    case Kind::Ttrss: {
      const json::Value categories =
          TRY(ttrss::request(s, object({{"op", json::Value::string("getCategories")}})));
      const json::Value feeds =
          TRY(ttrss::request(s, object({{"op", json::Value::string("getFeeds")},
                                        {"cat_id", json::Value::integer(-4)},
                                        {"include_nested", json::Value::boolean(true)}})));
      if (!feeds.is_array()) return malformed_list();
      return ttrss::feeds_from_json(feeds, categories);
    }
    case Kind::Fever: {
      const json::Value feeds = TRY(fever::request(s, {{"feeds", ""}}));
      const json::Value groups = TRY(fever::request(s, {{"groups", ""}}));
      const json::Value* list = feeds.find("feeds");
      if (list == nullptr || !list->is_array()) return malformed_list();
      return fever::feeds_from_json(feeds, groups);
    }
  }
  return malformed_list();
}

// Makes the local feeds match `feeds` in one transaction: creates what is new, overwrites title,
// site address and folder of the rest, and removes what is not listed. Running it again with the
// same list adds and removes nothing further.
Result<void> mirror_subscriptions(const store::Pool& pool, std::int64_t account_id,
                                  const std::vector<RemoteFeed>& feeds) {
  store::pool::PooledTransaction tx = TRY(pool.begin(store::db::TxMode::Immediate));
  const std::int64_t now = util::unix_now();
  std::unordered_set<std::int64_t> used_folders;  // the folders of listed groups
  for (const RemoteFeed& f : feeds) {
    std::optional<std::int64_t> folder;
    if (!f.group.empty()) {
      folder = TRY(
          store::db::query_one(*tx,
                               "SELECT folder_id FROM account_folders WHERE account_id=? AND "
                               "remote_name=?",
                               store::db::column<std::int64_t>("folder_id"), account_id, f.group));
      // A known group is found by its mapping and not by its folder's name, so a folder created as
      // "News · 7" is found again for group "News".
      if (!folder) {
        const std::string name = TRY(free_folder_name(*tx, f.group, account_id));
        folder = TRY(store::db::query_value<std::int64_t>(
            *tx, "INSERT INTO folders(name,created_at,account_id) VALUES(?,?,?) RETURNING id", name,
            now, account_id));
        TRY(store::db::execute(
            *tx, "INSERT INTO account_folders(account_id,remote_name,folder_id) VALUES(?,?,?)",
            account_id, f.group, *folder));
      }
    }
    if (folder) used_folders.insert(*folder);
    std::optional<std::int64_t> feed = TRY(account_feed_of(*tx, account_id, f.id));
    if (!feed) {
      // The feed's url column gets a local address made from account and remote id, while the
      // server's own address goes to remote_url. Two accounts following the same site thus get
      // separate feed rows.
      const std::string address = "tessaloom-account://" + std::to_string(account_id) + "/" +
                                  url::percent_encode(f.id, url::EncodeSet::FormUrlencoded);
      // The form serializer writes a space as "+", not "%20".
      std::string local;
      for (std::size_t i = 0; i < address.size(); ++i) {
        // A literal "%20" in the id arrives here as "%2520", because encoding has turned its
        // percent sign into "%25", so it is left as it is and just an encoded space becomes "+".
        if (address.compare(i, 3, "%20") == 0) {
          local += '+';
          i += 2;
        } else {
          local += address[i];
        }
      }
      feed = TRY(store::db::query_value<std::int64_t>(
          *tx, "INSERT INTO feeds(url,created_at,account_id) VALUES(?,?,?) RETURNING id", local,
          now, account_id));
      TRY(store::db::execute(
          *tx,
          "INSERT INTO account_feeds(account_id,remote_id,feed_id,remote_url,group_name) "
          "VALUES(?,?,?,?,?)",
          account_id, f.id, *feed, f.url, f.group));
    }
    // Runs for new and known feeds alike. The server's title and folder replace local edits, and a
    // feed without a group is stored with no folder.
    TRY(store::db::execute(*tx, "UPDATE feeds SET title=?,site_url=?,folder_id=? WHERE id=?",
                           f.title, f.site_url, folder, *feed));
    TRY(store::db::execute(
        *tx,
        "UPDATE account_feeds SET remote_url=?,group_name=? WHERE account_id=? AND "
        "remote_id=?",
        f.url, f.group, account_id, f.id));
  }
  std::unordered_set<std::string_view> listed;
  for (const RemoteFeed& f : feeds) listed.insert(f.id);
  struct Mapped {
    std::string remote_id;
    std::int64_t feed_id;
  };
  const auto mapped = TRY(store::db::query_all(
      *tx, "SELECT remote_id,feed_id FROM account_feeds WHERE account_id=?",
      [](const store::db::Row& row) -> Result<Mapped> {
        return Mapped{TRY(row.get<std::string>("remote_id")),
                      TRY(row.get<std::int64_t>("feed_id"))};
      },
      account_id));
  for (const Mapped& m : mapped)
    if (!listed.contains(m.remote_id))
      TRY(store::db::execute(*tx, "DELETE FROM feeds WHERE id=?", m.feed_id));
  // A group the server no longer has (renamed, or emptied and gone) would
  // leave a folder that nothing can remove: the user cannot delete an
  // account's folder. Its mapping row goes with it.
  const auto folders = TRY(store::db::query_all(*tx, "SELECT id FROM folders WHERE account_id=?",
                                                store::db::column<std::int64_t>("id"), account_id));
  // Runs after feeds were moved and deleted, so the NOT EXISTS test sees their final places. A
  // folder that still holds a feed stays, even when its group is gone.
  for (const std::int64_t folder : folders)
    if (!used_folders.contains(folder))
      TRY(store::db::execute(
          *tx,
          "DELETE FROM folders WHERE id=? AND NOT EXISTS (SELECT 1 FROM feeds WHERE folder_id=?)",
          folder, folder));
  return tx.commit();
}

Result<void> store_items(const store::Pool& pool, std::int64_t account_id,
                         const std::vector<RemoteEntry>& items) {
  store::pool::PooledTransaction tx = TRY(pool.begin(store::db::TxMode::Immediate));
  const std::int64_t now = util::unix_now();
  for (const RemoteEntry& e : items) {
    // An empty id would merge every such item into one shared article.
    if (e.remote_id.empty()) continue;
    const auto feed = TRY(account_feed_of(*tx, account_id, e.remote_feed_id));
    // An item whose feed has no mapping, one missing from the mirrored list for instance, has no
    // place to go and is skipped; the rest of the page goes on.
    if (!feed) continue;
    // On conflict the text fields are refreshed, but read, starred, published_at, summary and
    // created_at are not part of the update. The flags are handed to apply_server_flags below, and
    // RETURNING gives the article's id for a new and an existing row alike.
    const auto article = TRY(store::db::query_value<std::int64_t>(
        *tx,
        "INSERT INTO articles(feed_id,guid,link,title,author,published_at,content_html,"
        "content_text,summary,created_at,read,starred) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(feed_id,guid) DO UPDATE SET title=excluded.title,link=excluded.link,"
        "author=excluded.author,content_html=excluded.content_html,"
        "content_text=excluded.content_text RETURNING id",
        *feed, e.remote_id, e.link, e.title, e.author, e.published, e.content_html, e.content_text,
        e.summary, now, e.read ? 1 : 0, e.starred ? 1 : 0));
    TRY(store::accounts::map_remote_item(*tx, account_id, e.remote_id, article));
    TRY(store::accounts::apply_server_flags(*tx, account_id, e.remote_id, article, e.read,
                                            e.starred));
  }
  return tx.commit();
}

// A batch that fails is noted and the next one is tried, so one refused change does not hold up
// the rest. The first error is kept and failed rows stay in the queue. A store failure ends the
// upload at once.
Result<UploadOutcome> upload_pending_states(const store::Pool& pool, const Session& session,
                                            std::int64_t account_id) {
  const std::vector<PendingState> queue =
      TRY(store::accounts::list_pending_states(pool, account_id));
  UploadOutcome out;
  std::string edit_token;  // one for the pass, renewed by the post on a 401
  for (const Batch& batch : plan_batches(session.account.kind, queue)) {
    if (auto sent = upload_batch(session, batch, edit_token); !sent.ok()) {
      if (!out.first_error) out.first_error = std::move(sent).error();
      continue;
    }
    TRY(forget_uploaded(pool, batch));
    out.uploaded += batch.changes.size();
  }
  return out;
}

// Uploads come first, so the pages read afterwards can already carry the flags just sent.
// Mirroring comes before paging, because store_items finds an article's feed through the mapping.
// An upload error is held back to the end, so the download still happens, and is then returned in
// place of the report.
Result<SyncReport> sync_remote_account(const store::Pool& pool, const secret::Sealer& sealer,
                                       std::int64_t account_id) {
  store::accounts::Account row;
  const Session session = TRY(login_row(pool, sealer, account_id, &row));
  SyncReport report;
  report.account_id = account_id;

  UploadOutcome uploads = TRY(upload_pending_states(pool, session, account_id));
  report.uploaded = uploads.uploaded;
  std::optional<Error> upload_error = std::move(uploads.first_error);

  const std::vector<RemoteFeed> feeds = TRY(list_subscriptions(session));
  report.feeds = feeds.size();
  TRY(mirror_subscriptions(pool, account_id, feeds));

  std::string cursor = row.sync_cursor;
  // A server may hand out continuations forever (fresh tokens on empty
  // pages, two tokens in turn, an offset it ignores): paging ends on a page
  // that brings no item new to this pass, on a cursor the pass already sent,
  // and after kMaxPagesPerPass pages, where the stored cursor resumes it.
  std::unordered_set<std::string> sent_cursors{cursor};
  std::unordered_set<std::string> seen_items;
  for (std::size_t pages = 1;; ++pages) {
    auto page = fetch_page(session, cursor);
    if (!page.ok()) {
      // For the reader kinds a 400 or 404 is taken to mean that the continuation is not accepted
      // any more. Clearing the stored cursor lets the next sync start over rather than fail at the
      // same spot; other errors keep the cursor for a retry.
      if (is_reader_kind(session.account.kind) && page.error().is_http_status() &&
          (page.error().status() == 400 || page.error().status() == 404))
        TRY(store::accounts::set_sync_cursor(pool, account_id, ""));
      return std::move(page).error();
    }
    report.articles += page->items.size();
    // Stored before the cursor moves: an interruption between the two repeats a page, which the
    // upsert absorbs, and does not lose one.
    TRY(store_items(pool, account_id, page->items));
    std::size_t fresh = 0;
    for (const RemoteEntry& e : page->items)
      if (!e.remote_id.empty() && seen_items.insert(e.remote_id).second) ++fresh;
    std::optional<std::string> stop;
    if (!page->next || *page->next == cursor) {
      // the server's own end
    } else if (fresh == 0 || page->stalled) {
      stop = "服务器在第 " + std::to_string(pages) +
             " 页给出了下一页，但这一页没有新的文章，同步到此为止";
    } else if (sent_cursors.contains(*page->next)) {
      stop = "服务器在第 " + std::to_string(pages) + " 页给出的下一页已经读过，同步到此为止";
    } else if (pages >= kMaxPagesPerPass) {
      // The break below passes by the clearing step after the chain, so the cursor saved here
      // survives and the next sync goes on from it.
      TRY(store::accounts::set_sync_cursor(pool, account_id, *page->next));
      report.paging =
          "本次同步已读取 " + std::to_string(pages) + " 页，其余文章在下次同步时接着读取";
      break;
    } else {
      TRY(store::accounts::set_sync_cursor(pool, account_id, *page->next));
      cursor = *page->next;
      sent_cursors.insert(cursor);
      continue;
    }
    // A pass that ended or was stopped early clears the cursor, so the next sync reads from the
    // beginning.
    TRY(store::accounts::set_sync_cursor(pool, account_id, ""));
    report.paging = std::move(stop);
    break;
  }

  if (row.kind == "fever") report.notice = std::string(kFeverNotice);
  if (upload_error) return std::move(*upload_error);
  return report;
}

// Tells the server alone and creates no local feed; that row appears when mirror_subscriptions
// next sees the feed in the server's list.
Result<void> subscribe_remote(const store::Pool& pool, const secret::Sealer& sealer,
                              std::int64_t account_id, const std::string& url) {
  const Session s = TRY(login_row(pool, sealer, account_id));
  http::client::Request req;
  switch (s.account.kind) {
    case Kind::FreshRss:
    case Kind::GoogleReader: {
      // Sent here rather than by greader::post, to read the refusal's body.
      const std::string token = TRY(greader::edit_token(s));
      req = greader::request(s, "subscription/edit");
      req.method = "POST";
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.body = url::serialize_form({{"ac", "subscribe"}, {"s", "feed/" + url}, {"T", token}});
      break;
    }
    case Kind::Miniflux:
      req = miniflux::request(s, "POST", "v1/feeds");
      req.headers.emplace_back("Content-Type", "application/json");
      json::writer::write_value(req.body, object({{"feed_url", json::Value::string(url)}}));
      break;
    case Kind::Ttrss:
      // Returns directly, because TT-RSS puts a refusal in its JSON content; the checks on HTTP
      // status and body below serve the other services.
      return ttrss_subscription(
          TRY(ttrss::request(s, object({{"op", json::Value::string("subscribeToFeed")},
                                        {"feed_url", json::Value::string(url)},
                                        {"category_id", json::Value::integer(0)}}))));
    case Kind::Fever:
      return Error::account("Fever 接口不能订阅，请在服务器的网页界面中订阅");
  }
  const http::client::Response reply = TRY(send_for_reply(s, req));
  if (reply.status < 200 || reply.status > 299)
    return refused_subscription(reply.status, refusal_cause(reply));
  if (is_reader_kind(s.account.kind) && util::utf8::trim(reply.body) != "OK")
    return Error::account("服务器没有订阅这个地址，也没有说明原因");
  return error::ok();
}

// Ends the subscription on the server first and deletes the local feed once the server agreed or
// its list no longer has it. Feed and account must belong together, or the mapping query finds
// nothing and the call fails.
Result<void> unsubscribe_feed(const store::Pool& pool, const secret::Sealer& sealer,
                              std::int64_t account_id, std::int64_t feed_id) {
  auto row = TRY(store::accounts::get(pool, sealer, account_id));
  if (!row) return Error::not_found("account");
  const auto remote_id = TRY(store::pool::query_one(
      pool, "SELECT remote_id FROM account_feeds WHERE account_id=? AND feed_id=?",
      store::db::column<std::string>("remote_id"), account_id, feed_id));
  if (!remote_id) return Error::not_found("account feed");
  AccountInput input = TRY(account_from_row(*row));
  // Ids that go into a request path or a numeric field must be integers, so
  // an id like "../1" cannot name another resource and a bad one never turns
  // into feed 0; checked before anything is sent.
  std::optional<std::int64_t> numeric_id;
  if (input.kind == Kind::Miniflux || input.kind == Kind::Ttrss) {
    numeric_id = parse_signed(*remote_id);
    if (!numeric_id) return Error::account("订阅源编号无效");
  }
  const Session s = TRY(login(std::move(input)));
  Result<void> sent = error::ok();
  switch (s.account.kind) {
    case Kind::FreshRss:
    case Kind::GoogleReader:
      sent = greader::post(s, "subscription/edit", {{"ac", "unsubscribe"}, {"s", *remote_id}});
      break;
    case Kind::Miniflux:
      sent = send_for_status(
          s, miniflux::request(s, "DELETE", "v1/feeds/" + std::to_string(*numeric_id)));
      break;
    case Kind::Ttrss: {
      auto answer = ttrss::request(s, object({{"op", json::Value::string("unsubscribeFeed")},
                                              {"feed_id", json::Value::integer(*numeric_id)}}));
      if (!answer.ok()) sent = std::move(answer).error();
      break;
    }
    case Kind::Fever:
      return Error::account("Fever 接口不能取消订阅，请在服务器的网页界面中操作");
  }
  // A network error is excluded: it does not tell whether the server acted, so it is returned and
  // the local feed stays.
  if (!sent.ok() && !sent.error().is_net()) {
    // A server refuses to drop what it no longer has (FreshRSS with a 400):
    // when its list lacks the feed, the subscription is gone all the same.
    auto listed = list_subscriptions(s);
    // A failed listing does not count as gone, so doubt keeps the local feed. When FreshRSS
    // answers 400 and the list lacks the id, the code falls through to the local delete.
    const bool gone =
        listed.ok() && std::none_of(listed->begin(), listed->end(),
                                    [&](const RemoteFeed& f) { return f.id == *remote_id; });
    if (!gone && sent.error().is_http_status())
      return Error::account("服务器拒绝取消这个订阅（HTTP " +
                            std::to_string(sent.error().status()) + "），订阅源仍然保留");
    if (!gone) return std::move(sent).error();
  } else if (!sent.ok()) {
    return std::move(sent).error();
  }
  TRY(store::official::ensure_not_system_feed(pool, feed_id));
  TRY(store::pool::execute(pool, "DELETE FROM feeds WHERE id = ?", feed_id));
  return error::ok();
}

}  // namespace account
