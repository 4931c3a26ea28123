/*
 * Runs whole sync passes between a local store and fake feed services: logging in, uploading
 * queued read and star changes, then fetching feeds and pages of items. The fixture supplies the
 * store, the sealer and short query helpers; the fakes answer over HTTP and record what they were
 * asked. A typical test adds an account that points at a fake, calls sync() and compares the
 * report, the rows and the recorded requests. Changes can be queued only for items already stored,
 * so those tests sync first. Other tests subscribe and unsubscribe, or run the upload step alone.
 */
#include "core/account/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "core/json/reader.h"
#include "tests/core/store/open_store.h"
#include "tests/support/http_server.h"
#include "tests/support/miniflux_fake.h"
#include "tests/support/reader_fake.h"
#include "tests/support/ttrss_fake.h"

namespace core_account_sync_test {

namespace {

using testing_support::LocalHttpServer;
using testing_support::MinifluxFake;
using testing_support::ReaderFake;
using testing_support::TtrssFake;

class AccountSyncTest : public testing_support::OpenStore {
 protected:
  // Writes the row directly instead of logging in, so a wrong endpoint or credential first shows
  // up in sync(). The credential has to be sealed with the fixture's sealer, because sync() gets
  // that same sealer to open it.
  std::int64_t add_account(std::string_view kind, const std::string& endpoint,
                           std::string_view user = "", std::string_view credential = "tok") {
    const std::string sealed = sealer().seal(credential).value();
    return value<std::int64_t>(
        "INSERT INTO accounts(kind,name,endpoint,username,credential,created_at) "
        "VALUES(?,'acc',?,?,?,1) RETURNING id",
        kind, endpoint, user, sealed);
  }
  Result<account::SyncReport> sync(std::int64_t id) {
    return account::sync_remote_account(pool(), sealer(), id);
  }
  std::int64_t count(std::string_view sql_text) { return value<std::int64_t>(sql_text); }
  // `guid` is the item's id on the server. The lookup goes through account_articles, so the item
  // must have been stored by an earlier pass. An ASSERT that fails here ends this helper and marks
  // the test as failed, but the calling test goes on.
  void queue(std::int64_t account, const std::string& guid, std::string_view field, bool v) {
    auto tx = pool().begin();
    ASSERT_TRUE(tx.ok());
    const auto article = store::pool::query_value<std::int64_t>(
        pool(), "SELECT article_id FROM account_articles WHERE account_id=? AND remote_id=?",
        account, guid);
    ASSERT_TRUE(article.ok());
    // The store function takes a list of ids, so a single item is passed as a list of one.
    const std::int64_t ids[] = {*article};
    ASSERT_TRUE(store::accounts::queue_pending_state(**tx, ids, field, v).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // Queues `field` = `v` for every stored item whose guid matches `like`, in
  // one transaction.
  void queue_all(const std::string& like, std::string_view field, bool v) {
    // The pattern is matched over the articles of every account, so it suits tests with one
    // account.
    auto ids =
        store::pool::query_all(pool(), "SELECT id FROM articles WHERE guid LIKE ? ORDER BY id",
                               store::db::column<std::int64_t>("id"), like);
    ASSERT_TRUE(ids.ok());
    auto tx = pool().begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(store::accounts::queue_pending_state(**tx, *ids, field, v).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // Folders with no account_id are the user's own and are left out. Sorting by name lets a test
  // compare the result with a literal list.
  std::vector<std::string> account_folders() {
    auto names = store::pool::query_all(
        pool(), "SELECT name FROM folders WHERE account_id IS NOT NULL ORDER BY name",
        store::db::column<std::string>("name"));
    EXPECT_TRUE(names.ok());
    return names.value_or({});
  }
};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST_F(AccountSyncTest, MinifluxPagesByOffsetAndEmptiesTheCursor) {
  // Three feeds and 450 entries: with 200 to a page the offsets are 0, 200 and 400, and the last
  // page brings the remaining 50.
  MinifluxFake fake(3, 450);
  const auto id = add_account("miniflux", fake.url());
  auto report = sync(id);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->feeds, 3u);
  EXPECT_EQ(report->articles, 450u);
  EXPECT_EQ(report->notice, std::nullopt);
  EXPECT_EQ(fake.offsets(), (std::vector<int>{0, 200, 400}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles"), 450);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_articles"), 450);
  // An empty cursor means that the pass reached the end, so the next one starts from the first
  // page.
  EXPECT_EQ(value<std::string>("SELECT sync_cursor FROM accounts"), "");
  // Account feeds get a made-up address from the account id and the remote feed id, so the same
  // feed in two accounts does not clash.
  EXPECT_EQ(value<std::string>("SELECT url FROM feeds WHERE title='Feed 2'"),
            "tessaloom-account://" + std::to_string(id) + "/2");
  EXPECT_EQ(value<std::string>("SELECT guid FROM articles WHERE title='Entry 7'"), "7");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE account_id IS NOT NULL"), 1);

  // A stored cursor resumes there; a malformed one starts over.
  sql("UPDATE accounts SET sync_cursor='400'");
  ASSERT_TRUE(sync(id).ok());
  sql("UPDATE accounts SET sync_cursor='4x'");
  ASSERT_TRUE(sync(id).ok());
  // The first three offsets are from the first pass, the next 400 is the resumed one, and the last
  // three follow "4x", which is rejected as a whole and not read as 4.
  EXPECT_EQ(fake.offsets(), (std::vector<int>{0, 200, 400, 400, 0, 200, 400}));
  // Entries fetched again update their rows instead of adding new ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles"), 450);
}

TEST_F(AccountSyncTest, QueuedChangesUploadFirstAndWinOverTheServer) {
  MinifluxFake fake(1, 3);
  const auto id = add_account("miniflux", fake.url());
  ASSERT_TRUE(sync(id).ok());
  // The server and the queue now disagree about entry 1, which is what decides the checks below.
  fake.set_read_on_server(1);
  queue(id, "1", "read", false);  // the user marked it unread locally
  queue(id, "2", "starred", true);
  queue(id, "3", "starred", false);  // the server already has it unstarred: GET only
  sql("UPDATE articles SET starred=1 WHERE guid='2'");
  fake.http().clear_hits();
  auto report = sync(id);
  ASSERT_TRUE(report.ok()) << report.error().text();
  // Entry 3 counts as uploaded although nothing was written for it: the server already had the
  // wanted state.
  EXPECT_EQ(report->uploaded, 3u);
  EXPECT_EQ(fake.status_bodies(),
            (std::vector<std::string>{R"({"entry_ids":[1],"status":"unread"})"}));
  EXPECT_TRUE(fake.starred(2));
  // Miniflux's bookmark call flips the star and does not set it, so the current state is read
  // first and the call is made only when it differs. Calling it for entry 3 would have starred it.
  EXPECT_EQ(fake.http().hit_count("/v1/entries/3/bookmark"), 0u);
  EXPECT_EQ(fake.http().hit_count("/v1/entries/2/bookmark"), 1u);
  // The upload empties the queue before the items are stored, so for entry 1 there is nothing left
  // to override what the item list says.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_pending_states"), 0);
  EXPECT_EQ(count("SELECT read FROM articles WHERE guid='1'"),
            1);  // the server said read, nothing queued

  // A change still queued when the items are stored wins over the server.
  fake.fail_status_updates(true);
  queue(id, "1", "read", false);
  auto failed = sync(id);
  // The upload error is kept until the end. The pass still stores the items, where the queued
  // "unread" beats the server's "read", then fails with the 500 and leaves the change queued for
  // the next try.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_EQ(count("SELECT read FROM articles WHERE guid='1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_pending_states"), 1);
}

TEST_F(AccountSyncTest, AnInvalidEntryIdFailsThePassAfterTheRestRan) {
  MinifluxFake fake(1, 2);
  const auto id = add_account("miniflux", fake.url());
  ASSERT_TRUE(sync(id).ok());
  // The fake hands out numeric ids, so an entry with the id "1a" is put in by hand, with its
  // mapping and a queued change. Reading just the leading digits would mark entry 1 instead.
  sql("INSERT INTO articles(feed_id,guid,created_at) SELECT feed_id,'1a',1 FROM articles LIMIT 1");
  sql("INSERT INTO account_articles VALUES(?, '1a', (SELECT id FROM articles WHERE guid='1a'))",
      id);
  sql("INSERT INTO account_pending_states VALUES(?, '1a', 'read', 1, 1)", id);
  // Gives the item phase something visible to do: entry 2 can become read locally only if that
  // phase ran.
  fake.set_read_on_server(2);
  auto report = sync(id);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().text(), "文章编号无效");
  EXPECT_TRUE(fake.status_bodies().empty());
  // The change that could not be sent stays in the queue and is not dropped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_pending_states"), 1);
  EXPECT_EQ(count("SELECT read FROM articles WHERE guid='2'"), 1);  // the item phase still ran
}

// What the server hands out: the subscription list, and the item pages in the order they are
// requested.
struct Served {
  std::string subscriptions;
  std::vector<std::string> pages;
  int status_for_a_cursor = 0;  // the reply to any page request that sends "c"
};

// A Google Reader API server that checks the ClientLogin token on each read.
class CannedReader {
 public:
  // The handlers capture `this`, so the object must stay where it is while the server runs.
  explicit CannedReader(Served served) : served_(std::move(served)) {
    auto& s = server_.server();
    s.Post("/accounts/ClientLogin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("SID=a\nAuth=T0K\n", "text/plain");
    });
    s.Get("/reader/api/0/subscription/list",
          [this](const httplib::Request& req, httplib::Response& res) {
            if (!ok(req, res)) return;
            res.set_content(served_.subscriptions, "application/json");
          });
    s.Get("/reader/api/0/stream/contents/user/-/state/com.google/reading-list",
          [this](const httplib::Request& req, httplib::Response& res) {
            if (!ok(req, res)) return;
            std::lock_guard lock(mu_);
            // Recorded before the status check, so refused cursors appear in the list as well. A
            // request without "c" is recorded as an empty text.
            continuations_.push_back(req.get_param_value("c"));
            if (served_.status_for_a_cursor != 0 && req.has_param("c")) {
              res.status = served_.status_for_a_cursor;
              return;
            }
            // Once the pages run out the last one is repeated: with two pages the indexes are 0,
            // 1, 1 and so on. At least one page is needed, or size() - 1 would wrap round.
            const std::size_t i = std::min(page_++, served_.pages.size() - 1);
            res.set_content(served_.pages[i], "application/json");
          });
    server_.start();
  }
  std::string url() const { return server_.url("/"); }
  std::vector<std::string> continuations() {
    std::lock_guard lock(mu_);
    return continuations_;
  }

 private:
  // On a wrong token it fills in the 401 itself, so the handler only has to return.
  bool ok(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "GoogleLogin auth=T0K") return true;
    res.status = 401;
    return false;
  }
  Served served_;
  LocalHttpServer server_;
  std::mutex mu_;
  std::size_t page_ = 0;                    // Guarded by mu_
  std::vector<std::string> continuations_;  // Guarded by mu_
};

// Both feeds share the group "News", and the first id holds a slash and a blank to test how ids
// are escaped in the local address.
constexpr std::string_view kSubs =
    R"({"subscriptions":[{"id":"feed/a b","url":"u1","title":"One","categories":[{"label":"News"}]},
                         {"id":"feed/2","url":"u2","title":"Two","categories":[{"label":"News"}]}]})";

TEST_F(AccountSyncTest, ReaderContinuationEqualToTheOneSentEndsTheLoop) {
  CannedReader fake(
      {std::string(kSubs),
       {R"({"items":[{"id":"i1","origin":{"streamId":"feed/a b"},"title":"x"}],"continuation":"C1"})",
        R"({"items":[{"id":"i2","origin":{"streamId":"feed/2"}},{"id":"","origin":{"streamId":"feed/2"}},
                                 {"id":"","origin":{"streamId":"feed/2"}},{"id":"i3","origin":{"streamId":"feed/gone"}}],
                        "continuation":"C1"})"}});
  // A local folder already holds the group's name, and so does the first fallback.
  sql("INSERT INTO folders(name,created_at) VALUES('News',1)");
  const auto id = add_account("fresh_rss", fake.url());
  // Takes the second name as well: \xC2\xB7 is the middle dot in UTF-8, so this is "News · {id}",
  // and the pass has to go on to "News · {id} 2".
  sql("INSERT INTO folders(name,created_at) VALUES(?,1)", "News \xC2\xB7 " + std::to_string(id));
  auto report = sync(id);
  ASSERT_TRUE(report.ok()) << report.error().text();
  // The first request sends no token and gets C1; the second sends C1 and gets C1 back, so a third
  // would fetch the same page again.
  EXPECT_EQ(fake.continuations(), (std::vector<std::string>{"", "C1"}));
  // One item on the first page and four on the second. Of those, two have empty ids and one
  // belongs to a feed that is not subscribed, so only i1 and i2 are stored.
  EXPECT_EQ(report->articles, 5u);                       // counted whether stored or not
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles"), 2);  // no empty ids, no unmapped feed
  // In the address the slash of the id becomes %2F and the blank a plus sign.
  EXPECT_EQ(value<std::string>("SELECT url FROM feeds WHERE title='One'"),
            "tessaloom-account://" + std::to_string(id) + "/feed%2Fa+b");
  const std::string folder = "News \xC2\xB7 " + std::to_string(id) + " 2";
  // Both feeds of the group must land in one folder, not in one each.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT folder_id) FROM feeds WHERE account_id IS NOT NULL"), 1);
  EXPECT_EQ(
      value<std::string>("SELECT f.name FROM feeds JOIN folders f ON f.id=feeds.folder_id LIMIT 1"),
      folder);
  ASSERT_TRUE(sync(id).ok());  // found again through its mapping: no new folder
  // The two local folders and the one made by the first pass.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 3);
}

TEST_F(AccountSyncTest, AMissingSubscriptionListFailsInsteadOfDeletingEveryFeed) {
  // A reply with no list, or with something else in its place, is an error and leaves the feeds
  // alone. Only a real, empty list means that the user has no subscriptions, and then the local
  // feeds go.
  struct Case {
    const char* subscriptions;
    bool ok;
    std::int64_t feeds_left;
  } cases[] = {
      {R"({"error":"busy"})", false, 2},
      {R"({"subscriptions":{}})", false, 2},
      {R"({"subscriptions":[]})", true, 0},
  };
  for (const Case& c : cases) {
    sql("DELETE FROM accounts");
    // Fills the account with two feeds from a first server, which is gone when the lambda returns.
    // The account is then pointed at the second server, so the next pass compares those stored
    // feeds with the reply under test.
    const auto id = [&] {
      CannedReader first({std::string(kSubs), {R"({"items":[]})"}});
      const auto made = add_account("google_reader", first.url());
      EXPECT_TRUE(sync(made).ok());
      return made;
    }();
    CannedReader fake({c.subscriptions, {R"({"items":[]})"}});
    sql("UPDATE accounts SET endpoint=? WHERE id=?", fake.url(), id);
    auto report = sync(id);
    EXPECT_EQ(report.ok(), c.ok) << c.subscriptions;
    EXPECT_EQ(count("SELECT COUNT(*) FROM feeds WHERE account_id IS NOT NULL"), c.feeds_left)
        << c.subscriptions;
  }
}

TEST_F(AccountSyncTest, FeverPagesBySinceIdWhileAPageHoldsFifty) {
  LocalHttpServer server;
  std::vector<std::string> since;
  std::mutex mu;
  std::string key;
  server.server().Post("/fever/", [&](const httplib::Request& req, httplib::Response& res) {
    // The key that the user "u" and the credential "p" have to produce; with another key the login
    // is refused.
    if (req.get_param_value("api_key") != "c27080f8bc1f6c34d470cfee48e7866c") {
      res.set_content(R"({"auth":0})", "application/json");
      return;
    }
    if (req.has_param("feeds")) {
      res.set_content(R"({"auth":1,"feeds":[{"id":1,"url":"u","title":"F"}]})", "application/json");
    } else if (req.has_param("groups")) {
      res.set_content(R"({"auth":1,"groups":[],"feeds_groups":[]})", "application/json");
    } else if (req.has_param("items")) {
      std::lock_guard lock(mu);
      const std::string from = req.get_param_value("since_id");
      since.push_back(from);
      // since_id 0 gives the 50 ids 101 to 150. The next request then asks from 150 and gets the
      // 49 ids 151 to 199; a page of fewer than 50 ends the paging, for 99 items in all.
      const int first = from == "0" ? 101 : std::stoi(from) + 1;
      const int n = from == "0" ? 50 : 49;
      std::string items;
      for (int i = first; i < first + n; ++i)  // ids 101..150 on the first page
        items += (items.empty() ? "" : ",") + std::string(R"({"id":)") + std::to_string(i) +
                 R"(,"feed_id":1,"is_read":1})";
      res.set_content(R"({"auth":1,"items":[)" + items + "]}", "application/json");
    } else {
      res.set_content(R"({"auth":1})", "application/json");
    }
  });
  server.start();
  const auto id = add_account("fever", server.url("/fever/"), "u", "p");
  auto report = sync(id);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(since, (std::vector<std::string>{"0", "150"}));
  EXPECT_EQ(report->articles, 99u);
  // The notice comes with a successful report: it tells the user what this service cannot do, not
  // that something failed.
  EXPECT_EQ(report->notice,
            "Fever 接口只同步已读和收藏，订阅和取消订阅请在服务器的网页界面中操作。");
}

// A server of one kind whose item pages come from `page(n, cursor)` (n counts
// from 1). Past kGiveUp requests it answers a last page, so a loop that does
// not stop fails its count instead of hanging the suite.
class EndlessPages {
 public:
  static constexpr int kGiveUp = 1000;
  using PageFn = std::function<std::string(int n, const std::string& cursor)>;

  // One server answers for all four services, each with the least that a login and a list of one
  // feed need. `kind` only decides which address url() gives out.
  EndlessPages(std::string_view kind, PageFn page) : kind_(kind), page_(std::move(page)) {
    auto& s = server_.server();
    s.Post("/accounts/ClientLogin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("Auth=T\n", "text/plain");
    });
    s.Get("/reader/api/0/subscription/list", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"subscriptions":[{"id":"1","url":"u","title":"F"}]})",
                      "application/json");
    });
    s.Get("/reader/api/0/stream/contents/user/-/state/com.google/reading-list",
          [this](const httplib::Request& req, httplib::Response& res) {
            serve(req.get_param_value("c"), R"({"items":[]})", res);
          });
    s.Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    s.Get("/v1/feeds", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"([{"id":1,"feed_url":"u","title":"F"}])", "application/json");
    });
    s.Get("/v1/entries", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req.get_param_value("offset"), R"({"total":0,"entries":[]})", res);
    });
    s.Post("/api/", [this](const httplib::Request& req, httplib::Response& res) {
      const json::Value call = json::reader::parse(req.body).value();
      const std::string op = account::json_text(call, "op");
      // TT-RSS sends every call to one address and names it in "op", so only getHeadlines counts
      // as a page request.
      if (op == "getHeadlines") return serve(account::json_text(call, "skip"), "[]", res, true);
      const char* content = op == "login"      ? R"({"session_id":"s"})"
                            : op == "getFeeds" ? R"([{"id":1,"title":"F","feed_url":"u"}])"
                                               : "[]";
      res.set_content(std::string(R"({"status":0,"content":)") + content + "}", "application/json");
    });
    s.Post("/fever/", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("items"))
        return serve(req.get_param_value("since_id"), R"({"auth":1,"items":[]})", res);
      res.set_content(
          req.has_param("feeds") ? R"({"auth":1,"feeds":[{"id":1,"url":"u"}]})" : R"({"auth":1})",
          "application/json");
    });
    // Without Nagle's wait, as the reader fake: a hundred pages cost no 40 ms each.
    server_.start("127.0.0.1", [](socket_t sock) {
      httplib::default_socket_options(sock);
      int yes = 1;
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    });
  }
  // Fever uses the endpoint itself as its API address, while the others append their own paths to
  // the root.
  std::string url() const { return server_.url(kind_ == "fever" ? "/fever/" : "/"); }
  int pages() {
    std::lock_guard lock(mu_);
    return pages_;
  }

 private:
  void serve(const std::string& cursor, const char* last, httplib::Response& res,
             bool ttrss = false) {
    // The page function runs with the lock held, so it must not call pages().
    std::lock_guard lock(mu_);
    // Counted past the limit too, so a loop that never stops by itself ends with a count that
    // fails the comparison.
    const int n = ++pages_;
    const std::string body = n > kGiveUp ? std::string(last) : page_(n, cursor);
    res.set_content(ttrss ? R"({"status":0,"content":)" + body + "}" : body, "application/json");
  }
  std::string kind_;
  PageFn page_;
  LocalHttpServer server_;
  std::mutex mu_;
  int pages_ = 0;  // Guarded by mu_
};

// `count` items of feed 1 with ids from `first`, in each service's shape.
std::string items(std::string_view kind, long first, int count) {
  std::string out;
  for (long id = first; id < first + count; ++id) {
    if (!out.empty()) out += ',';
    const std::string n = std::to_string(id);
    if (kind == "google_reader")
      out += R"({"id":"i)" + n + R"(","origin":{"streamId":"1"}})";
    else
      out += R"({"id":)" + n + R"(,"feed_id":1})";
  }
  return "[" + out + "]";
}

TEST_F(AccountSyncTest, PagingEndsOnAPageThatBringsNothingNew) {
  // Builds a Reader page from a ready list of items and the token for the next page.
  const auto reader = [](const std::string& list, const std::string& next) {
    return R"({"items":)" + list + R"(,"continuation":")" + next + R"("})";
  };
  struct Case {
    const char* name;
    const char* kind;
    EndlessPages::PageFn page;
    int pages;           // asked in the pass
    const char* cursor;  // stored after it
  } cases[] = {
      // Fresh continuations on empty pages, and two in turn.
      {"reader empty c1 c2 c3", "google_reader",
       [&](int n, const std::string&) { return reader("[]", "c" + std::to_string(n)); }, 1, ""},
      {"reader empty A B A B", "google_reader",
       [&](int n, const std::string&) { return reader("[]", n % 2 ? "A" : "B"); }, 1, ""},
      // New items each page under two tokens in turn: the repeated token ends it.
      {"reader items A B A B", "google_reader",
       [&](int n, const std::string&) {
         // Page n holds ids 10n to 10n + 9, so no item comes twice and only the token can end the
         // loop. Page 1 returns A, page 2 returns B, and page 3 returns A again, which was already
         // sent: three pages.
         return reader(items("google_reader", n * 10, 10), n % 2 ? "A" : "B");
       },
       3, ""},
      // New items and a new token on every page: the bound ends the pass, the
      // next one resumes where it stopped.
      {"reader items c1 c2 c3", "google_reader",
       [&](int n, const std::string&) {
         // Items and tokens are both new each time, so only the page limit stops the pass. The
         // stored "c100" is the token that page 100 returned.
         return reader(items("google_reader", n * 10, 10), "c" + std::to_string(n));
       },
       static_cast<int>(account::kMaxPagesPerPass), "c100"},
      // The same entries whatever the offset, under a total that never ends.
      {"miniflux offset ignored", "miniflux",
       [](int, const std::string&) {
         // The total is out of reach, so it cannot end the loop; the second page holds the same
         // 200 ids as the first, and that does.
         return R"({"total":1000000000,"entries":)" + items("miniflux", 1, 200) + "}";
       },
       2, ""},
      {"ttrss skip ignored", "ttrss",
       [](int, const std::string&) { return items("ttrss", 1, 200); }, 2, ""},
      // Full pages whose ids all lie at or below since_id, each lower than the last.
      {"fever ids below since_id", "fever",
       [](int n, const std::string&) {
         // Page 1 holds ids 99950 to 99999 and page 2 99900 to 99949. The second page is full and
         // its ids are new, but none lies above since_id, so asking further would not get ahead.
         return R"({"auth":1,"items":)" + items("fever", 100000 - 50L * n, 50) + "}";
       },
       2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM accounts");
    EndlessPages fake(c.kind, c.page);
    const auto id = add_account(c.kind, fake.url(), "u", "p");
    auto report = sync(id);
    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_EQ(fake.pages(), c.pages);
    EXPECT_EQ(value<std::string>("SELECT sync_cursor FROM accounts"), c.cursor);
    // Each case ends normally with a report, and the report must also carry its paging details.
    ASSERT_TRUE(report->paging.has_value());
  }
}

TEST_F(AccountSyncTest, UnsubscribeChecksIdsBeforeAnyRequestAndKeepsTheFeedOnFailure) {
  MinifluxFake fake(2, 0);
  const auto id = add_account("miniflux", fake.url());
  ASSERT_TRUE(sync(id).ok());
  const auto feed = value<std::int64_t>("SELECT feed_id FROM account_feeds WHERE remote_id='1'");
  ASSERT_TRUE(account::unsubscribe_feed(pool(), sealer(), id, feed).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM feeds"), 1);
  // The feed was dropped on the server with one request as well as removed locally.
  EXPECT_EQ(fake.http().hit_count("/v1/feeds/1"), 1u);

  const auto other = value<std::int64_t>("SELECT feed_id FROM account_feeds WHERE remote_id='2'");
  // Put into a request path, this id would lead from v1/feeds/ to v1/me, so it must be refused
  // before any address is built from it.
  sql("UPDATE account_feeds SET remote_id='../me' WHERE feed_id=?", other);
  fake.http().clear_hits();
  auto refused = account::unsubscribe_feed(pool(), sealer(), id, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "订阅源编号无效");
  EXPECT_TRUE(fake.http().hits().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM feeds"), 1);

  const auto tt = add_account("ttrss", fake.url());
  // Feed and mapping both move to the TT-RSS account, so the lookup succeeds and the refusal comes
  // from the id "abc", which is not a number.
  sql("UPDATE account_feeds SET account_id=?, remote_id='abc' WHERE feed_id=?", tt, other);
  sql("UPDATE feeds SET account_id=? WHERE id=?", tt, other);
  refused = account::unsubscribe_feed(pool(), sealer(), tt, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "订阅源编号无效");
  EXPECT_TRUE(fake.http().hits().empty());

  refused = account::unsubscribe_feed(pool(), sealer(), id, other);  // not this account's feed
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "account feed");
}

TEST_F(AccountSyncTest, ReaderCursorRefusedWith400Or404StartsOverNextTime) {
  // A 400 or 404 to a request with a cursor suggests that the server no longer knows it, so it is
  // cleared. A 500 may pass, so C9 is kept and the next pass resumes there.
  struct Case {
    int status;
    const char* cursor_after;
  } cases[] = {{400, ""}, {404, ""}, {500, "C9"}};
  for (const Case& c : cases) {
    CannedReader fake({std::string(kSubs), {R"({"items":[]})"}, c.status});
    sql("DELETE FROM accounts");
    const auto id = add_account("fresh_rss", fake.url());
    sql("UPDATE accounts SET sync_cursor='C9'");
    auto report = sync(id);
    // The pass fails even when the cursor is cleared: starting over is left to the next one.
    ASSERT_FALSE(report.ok()) << c.status;
    EXPECT_EQ(report.error().kind(), error::Kind::HttpStatus);
    EXPECT_EQ(report.error().status(), c.status);
    EXPECT_EQ(value<std::string>("SELECT sync_cursor FROM accounts"), c.cursor_after) << c.status;
    // One request shows that the pass does not try again by itself, neither with the cursor nor
    // without it.
    EXPECT_EQ(fake.continuations(), (std::vector<std::string>{"C9"}));
  }
}

TEST_F(AccountSyncTest, TtrssPagesBySkipAndUploadsEachQueuedChange) {
  TtrssFake fake(399);
  const auto id = add_account("ttrss", fake.url(), "u", "p");
  auto report = sync(id);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->feeds, 1u);  // the special feeds (negative ids) are not subscriptions
  EXPECT_EQ(report->articles, 399u);
  EXPECT_EQ(fake.skips(), (std::vector<int>{0, 200}));  // 199 on the second page ends it
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles"), 399);
  EXPECT_EQ(value<std::string>("SELECT sync_cursor FROM accounts"), "");
  EXPECT_EQ(value<std::string>("SELECT f.name FROM folders f JOIN feeds d ON d.folder_id=f.id"),
            "News");

  queue(id, "5", "read", true);
  queue(id, "6", "read", false);
  queue(id, "7", "starred", true);
  queue(id, "8", "starred", false);
  sql("UPDATE accounts SET sync_cursor='200'");
  report = sync(id);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->uploaded, 4u);
  // Each record is the article id, the field and the new value. Field 2 is "unread", so marking as
  // read sends 0 and marking as unread sends 1; field 0 is the star, where the value goes out as
  // it is.
  EXPECT_EQ(fake.updates(),
            (std::vector<std::string>{R"("5" 2 0)", R"("6" 2 1)", R"("7" 0 1)", R"("8" 0 0)"}));
  EXPECT_EQ(fake.skips(), (std::vector<int>{0, 200, 200}));  // resumed at the stored cursor
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_pending_states"), 0);

  // The feed id goes out as a number.
  const auto feed = value<std::int64_t>("SELECT feed_id FROM account_feeds");
  ASSERT_TRUE(account::unsubscribe_feed(pool(), sealer(), id, feed).ok());
  ASSERT_EQ(fake.unsubscribed().size(), 1u);
  EXPECT_EQ(fake.unsubscribed()[0].dump(), "1");
  // Dropping the feed takes its articles with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles"), 0);
}

TEST_F(AccountSyncTest, TtrssSubscribeSucceedsOnlyOnCodeZeroOrOne) {
  const std::string unknown = "服务器没有订阅这个地址，也没有说明原因";
  // Codes 0 and 1 both mean subscribed. Other codes become a message, with the server's own text
  // added when it gives one. A code that is missing, a string, a float or too large for an integer
  // is treated as no answer at all.
  struct Case {
    const char* reply;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"status":0,"content":{"status":{"code":0,"feed_id":3}}})", ""},
      {R"({"status":0,"content":{"status":{"code":1,"feed_id":3}}})", ""},
      {R"({"status":0,"content":{"status":{"code":2}}})",
       "服务器认为这个订阅地址无效，请检查地址是否写对"},
      {R"({"status":0,"content":{"status":{"code":3}}})",
       "这个地址是网页，服务器在其中没有找到订阅源；请填写订阅源本身的地址"},
      {R"({"status":0,"content":{"status":{"code":5,"message":"HTTP 404"}}})",
       "服务器下载不到这个地址的内容，请确认地址正确、服务器能访问它。服务器的说明：HTTP 404"},
      {R"({"status":0,"content":{"status":{"code":-3}}})", "服务器没有订阅这个地址（代码 -3）"},
      {R"({"status":0,"content":{}})", unknown},
      {R"({"status":0,"content":{"status":{"code":"1"}}})", unknown},
      {R"({"status":0,"content":{"status":{"code":1.0}}})", unknown},
      {R"({"status":0,"content":{"status":{"code":99999999999999999999}}})", unknown},
      {R"({"status":1,"content":{"error":"NOT_LOGGED_IN"}})", "服务器上的登录已失效，请重新同步"},
  };
  TtrssFake fake(0);
  const auto id = add_account("ttrss", fake.url(), "u", "p");
  for (const Case& c : cases) {
    // The fake stays logged in and only its next subscribe reply changes, so one account serves
    // all cases.
    fake.set_subscribe_reply(c.reply);
    auto done = account::subscribe_remote(pool(), sealer(), id, "https://feeds.test/new.xml");
    EXPECT_EQ(done.ok(), c.error.empty()) << c.reply;
    if (!done.ok()) {
      EXPECT_EQ(done.error().text(), c.error) << c.reply;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM feeds"), 0);  // the pass, not subscribe, adds feeds
}

TEST_F(AccountSyncTest, MinifluxUnsubscribeTakesAny2xxWithoutReadingTheBody) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{204, true}, {200, true}, {404, false}};
  // Every case starts from an empty store, so the counts at the end concern just the one feed of
  // this fake.
  for (const Case& c : cases) {
    MinifluxFake fake(1, 0);
    // The 204 has no body, and an empty body is an error where JSON is expected; unsubscribing
    // therefore has to go by the status alone.
    fake.set_delete_status(c.status);
    sql("DELETE FROM accounts");
    sql("DELETE FROM feeds");
    const auto id = add_account("miniflux", fake.url());
    ASSERT_TRUE(sync(id).ok());
    const auto feed = value<std::int64_t>("SELECT feed_id FROM account_feeds");
    auto done = account::unsubscribe_feed(pool(), sealer(), id, feed);
    EXPECT_EQ(done.ok(), c.ok) << c.status;
    if (!done.ok()) {  // the server still lists it
      EXPECT_EQ(done.error().text(), "服务器拒绝取消这个订阅（HTTP 404），订阅源仍然保留");
    }
    // The local feed goes only when the server agreed; after the 404 it stays, because the
    // server's list still has it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM feeds"), c.ok ? 0 : 1) << c.status;
  }
}

TEST_F(AccountSyncTest, AGroupRenamedOnTheServerAndBackLeavesNoEmptyFolder) {
  ReaderFake fake(3, 0, 2);  // Cat 1: feeds 1 and 2; Cat 2: feed 3
  sql("INSERT INTO folders(name,created_at) VALUES('Mine',1)");  // a local folder stays
  const auto id = add_account("fresh_rss", fake.url(), "u", "p");
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(account_folders(), (std::vector<std::string>{"Cat 1", "Cat 2"}));

  fake.rename_group("Cat 1", "Headlines");
  // Feeds 1 and 2 move to the new folder, which leaves "Cat 1" empty. The pass has to remove that
  // folder, or the old name would still be taken when the group is renamed back.
  ASSERT_TRUE(sync(id).ok());
  EXPECT_EQ(account_folders(), (std::vector<std::string>{"Cat 2", "Headlines"}));
  // The mappings are cleaned up with the folders: two groups, two rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_folders"), 2);
  fake.rename_group("Headlines", "Cat 1");
  ASSERT_TRUE(sync(id).ok());
  // The old name is free again: no "Cat 1 · {id}" beside a leftover.
  EXPECT_EQ(account_folders(), (std::vector<std::string>{"Cat 1", "Cat 2"}));
  EXPECT_EQ(value<std::string>("SELECT f.name FROM feeds d JOIN folders f ON f.id=d.folder_id "
                               "WHERE d.title='Feed 2'"),
            "Cat 1");
  // This folder is as empty as the one removed above, but it belongs to no account, so the
  // clean-up must leave it alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name='Mine'"), 1);
}

TEST_F(AccountSyncTest, ReaderUploadsReadMarksInBatchesWithOneEditToken) {
  ReaderFake fake(20, 2000);
  const auto id = add_account("fresh_rss", fake.url(), "u", "p");
  const auto first_sync_started = Clock::now();
  auto first = sync(id);
  const double first_sync = seconds_since(first_sync_started);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(count("SELECT COUNT(*) FROM articles"), 2000);

  queue_all("item/%", "read", true);  // 2000 queued: the first 1500 go up below
  // Ids look like "item/1500". SQLite counts characters from 1, so substr from the sixth skips
  // "item/" and leaves the number; items 1501 to 2000 leave the queue.
  sql("DELETE FROM account_pending_states WHERE CAST(substr(remote_id, 6) AS INTEGER) > 1500");
  queue(id, "item/7", "starred", true);
  queue(id, "item/9", "starred", true);
  ASSERT_EQ(count("SELECT COUNT(*) FROM account_pending_states"), 1502);
  // Logs in directly so that only the upload step runs and is timed, without the feed and item
  // phases of a pass.
  auto session = account::login({account::Kind::FreshRss, "acc", fake.url(), "u", "p"});
  ASSERT_TRUE(session.ok());
  const auto upload_started = Clock::now();
  auto uploads = account::upload_pending_states(pool(), *session, id);
  const double upload = seconds_since(upload_started);
  ASSERT_TRUE(uploads.ok());
  // The call can succeed as a whole and still carry an error from one batch, so both are checked.
  EXPECT_FALSE(uploads->first_error.has_value());
  EXPECT_EQ(uploads->uploaded, 1502u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_pending_states"), 0);

  const auto posts = fake.edit_tags();
  // 1500 read marks at 50 to a request make 30 requests, and the two stars share one more.
  ASSERT_EQ(posts.size(), 31u);  // 30 of 50 read marks, 1 of both stars
  EXPECT_EQ(fake.token_requests(), 1);
  std::size_t read_marks = 0;
  for (const auto& post : posts) {
    EXPECT_LE(post.ids.size(), 50u);
    if (post.add == "user/-/state/com.google/read") read_marks += post.ids.size();
  }
  EXPECT_EQ(read_marks, 1500u);
  const auto stars = std::find_if(posts.begin(), posts.end(), [](const auto& post) {
    return post.add == "user/-/state/com.google/starred";
  });
  ASSERT_NE(stars, posts.end());
  EXPECT_EQ(stars->ids, (std::vector<std::string>{"item/7", "item/9"}));
  // Item 1500 is the last one left in the queue and 1501 the first one deleted, so both sides of
  // the edge are checked.
  EXPECT_TRUE(fake.read(1) && fake.read(1500) && !fake.read(1501));
  EXPECT_TRUE(fake.starred(7) && fake.starred(9));
  // The issue's bound: 1,500 marks in at most five times a first sync of 2,000 items.
  EXPECT_LE(upload, 5 * first_sync)
      << "upload " << upload << " s, first sync " << first_sync << " s";
  std::printf("first sync of 2000 items: %.3f s; upload of 1502 marks: %.3f s\n", first_sync,
              upload);
}

TEST_F(AccountSyncTest, ABatchCutByAClosedConnectionStaysQueuedAndGoesUpNextPass) {
  ReaderFake fake(2, 120);
  const auto id = add_account("google_reader", fake.url(), "u", "p");
  ASSERT_TRUE(sync(id).ok());
  queue_all("item/%", "read", true);  // batches of 50, 50 and 20
  // The server closes the connection on the second edit request, so that batch gets no answer at
  // all. The client cannot know whether it was applied and has to keep it queued.
  fake.cut_edit_tag(2);
  auto cut = sync(id);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().is_net()) << cut.error().text();
  // The first and last batches were accepted and left the queue; the cut one stays whole.
  const auto accepted = fake.edit_tags();
  ASSERT_EQ(accepted.size(), 2u);
  // 50 and 20, the first and the last batch: an error in one batch does not stop those after it.
  EXPECT_EQ(accepted[0].ids.size() + accepted[1].ids.size(), 70u);
  auto left = store::pool::query_all(
      pool(), "SELECT remote_id FROM account_pending_states ORDER BY remote_id",
      store::db::column<std::string>("remote_id"));
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 50u);
  // The binary search needs the list sorted, which the ORDER BY above provides: SQLite compares
  // text byte by byte, as std::string does.
  for (const auto& post : accepted)
    for (const auto& sent : post.ids)
      EXPECT_FALSE(std::binary_search(left->begin(), left->end(), sent)) << sent;
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles WHERE read=1"), 120);  // pending beats the server

  // The token went stale in between: the next pass renews it once and sends the rest.
  fake.expire_edit_tokens();
  auto report = sync(id);
  ASSERT_TRUE(report.ok()) << report.error().text();
  // Only the batch that was cut goes up again; the 70 accepted marks are not sent a second time.
  EXPECT_EQ(report->uploaded, 50u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_pending_states"), 0);
  auto resent = fake.edit_tags().back().ids;
  // The batch need not be in the order of the query result, so it is sorted before the two are
  // compared.
  std::sort(resent.begin(), resent.end());
  EXPECT_EQ(resent, *left);
  for (int i = 1; i <= 120; ++i) EXPECT_TRUE(fake.read(i)) << i;
}

TEST_F(AccountSyncTest, BatchesFollowEachServicesShape) {
  MinifluxFake mini(1, 4);
  const auto m = add_account("miniflux", mini.url());
  ASSERT_TRUE(sync(m).ok());
  queue(m, "1", "read", true);
  queue(m, "2", "starred", true);
  queue(m, "3", "read", true);
  queue(m, "4", "read", false);
  auto report = sync(m);
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->uploaded, 4u);
  // One Miniflux request sets one status for a list of entries, so 1 and 3 go together and 4 goes
  // alone. The star of entry 2 uses the bookmark call and does not appear here.
  EXPECT_EQ(mini.status_bodies(),
            (std::vector<std::string>{R"({"entry_ids":[1,3],"status":"read"})",
                                      R"({"entry_ids":[4],"status":"unread"})"}));
  EXPECT_TRUE(mini.starred(2));

  TtrssFake tt(4);
  const auto t = add_account("ttrss", tt.url(), "u", "p");
  ASSERT_TRUE(sync(t).ok());
  // These three share the field and the value, so they can go out as one comma-separated list,
  // "1,2,4".
  for (const char* guid : {"1", "2", "4"}) queue(t, guid, "read", true);
  queue(t, "3", "starred", true);
  // An id that is no number goes alone, so a comma in it cannot name other articles.
  sql("INSERT INTO articles(feed_id,guid,created_at) SELECT id,'5,1',1 FROM feeds WHERE "
      "account_id=?",
      t);
  sql("INSERT INTO account_articles VALUES(?, '5,1', (SELECT id FROM articles WHERE guid='5,1'))",
      t);
  queue(t, "5,1", "read", true);
  report = sync(t);
  ASSERT_TRUE(report.ok()) << report.error().text();
  // Three requests: the list of plain numbers, the star, which is another field, and "5,1" by
  // itself although its field and value match the first.
  EXPECT_EQ(tt.updates(),
            (std::vector<std::string>{R"("1,2,4" 2 0)", R"("3" 0 1)", R"("5,1" 2 0)"}));
}

// Each refusal in its own words: the cause the server wrote when it wrote
// one (no advice to check an address that is already subscribed).
TEST_F(AccountSyncTest, ARefusedSubscriptionNamesTheServersCause) {
  LocalHttpServer mini;
  int status = 0;
  std::string body;
  mini.server().Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // One route plays every refusal; the loop sets status and body before each call.
  mini.server().Post("/v1/feeds", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  mini.start();
  const auto m = add_account("miniflux", mini.url());
  // An error_message from the JSON is quoted, and from plain text only the first line is. An HTML
  // page is not quoted but counts as no reason given, and a 403 points to missing rights or an
  // expired login.
  struct Case {
    int status;
    const char* body;
    std::string error;  // empty: success
  } cases[] = {
      {201, R"({"feed_id":4})", ""},
      {400, R"({"error_message":"This feed already exists."})",
       "服务器没有订阅这个地址（HTTP 400），服务器的说明：This feed already exists."},
      {500, "upstream timed out\nmore",
       "服务器没有订阅这个地址（HTTP 500），服务器的说明：upstream timed out"},
      {400, "<html><body>Bad</body></html>",
       "服务器没有订阅这个地址（HTTP "
       "400），也没有说明原因：请检查订阅地址是否正确，以及服务器能否访问它"},
      {403, "", "服务器没有订阅这个地址（HTTP 403）：这个账户可能没有订阅的权限，或登录已失效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    status = c.status;
    body = c.body;
    auto done = account::subscribe_remote(pool(), sealer(), m, "https://example.test/feed.xml");
    EXPECT_EQ(done.ok(), c.error.empty());
    if (!done.ok()) {
      // The refusal is an Account error with a readable text and not a bare HTTP status, though
      // the code is named in the text.
      EXPECT_EQ(done.error().kind(), error::Kind::Account);
      EXPECT_EQ(done.error().text(), c.error);
    }
  }

  ReaderFake reader(1, 0);
  const auto r = add_account("fresh_rss", reader.url(), "u", "p");
  // A Reader server that gives no cause gets the same wording as Miniflux.
  reader.set_subscribe_status(400);
  auto refused = account::subscribe_remote(pool(), sealer(), r, "https://example.test/page.html");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "服务器没有订阅这个地址（HTTP "
            "400），也没有说明原因：请检查订阅地址是否正确，以及服务器能否访问它");
  reader.set_subscribe_status(200);
  EXPECT_TRUE(account::subscribe_remote(pool(), sealer(), r, "https://example.test/feed.xml").ok());
}

// A server that refuses to drop a feed it no longer has (FreshRSS answers
// 400): its list lacks the feed, so the local one goes; one it still lists stays.
TEST_F(AccountSyncTest, UnsubscribingAFeedTheServerAlreadyDroppedRemovesIt) {
  ReaderFake reader(2, 0);
  const auto id = add_account("fresh_rss", reader.url(), "u", "p");
  ASSERT_TRUE(sync(id).ok());
  // From here the fake refuses to drop either feed, so only its subscription list can tell the two
  // cases apart.
  reader.set_subscribe_status(400);
  const auto listed =
      value<std::int64_t>("SELECT feed_id FROM account_feeds WHERE remote_id='feed/1'");
  auto refused = account::unsubscribe_feed(pool(), sealer(), id, listed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "服务器拒绝取消这个订阅（HTTP 400），订阅源仍然保留");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feeds WHERE id=" + std::to_string(listed)), 1);

  const auto dropped =
      value<std::int64_t>("SELECT feed_id FROM account_feeds WHERE remote_id='feed/2'");
  // The fake lists feed/1 and feed/2 only. Pointing the mapping at feed/99 makes the local feed
  // look like one that was dropped on the server by other means.
  sql("UPDATE account_feeds SET remote_id='feed/99' WHERE feed_id=?", dropped);
  // The same 400 now counts as success: the server no longer has the feed, so keeping the local
  // one would leave a feed that can never be removed.
  ASSERT_TRUE(account::unsubscribe_feed(pool(), sealer(), id, dropped).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM feeds WHERE id=" + std::to_string(dropped)), 0);
}

}  // namespace

}  // namespace core_account_sync_test
