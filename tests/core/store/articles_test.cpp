/*
 * Checks the article store on real SQLite files: storing fetched batches, read and starred flags,
 * marking whole scopes read, paged lists, JSON forms and the full-text index. Most articles enter
 * through upsert_fetched and are then changed by the store's functions or by plain SQL. Three
 * kinds of proof recur: results compared with a simpler statement or a hand-written expectation,
 * query plans and byte counts that bound the cost of a statement, and several threads or
 * connections competing for the one write lock. The fixture opens its database on first use, so a
 * test that needs other options opens its own before that.
 */
#include "core/store/articles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json/args.h"
#include "core/json/reader.h"
#include "core/store/official.h"
#include "core/store/search_index.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "tests/core/store/open_store.h"
#include "tests/support/temp_dir.h"

namespace core_store_articles_test {

namespace {

namespace articles = store::articles;
namespace fs = std::filesystem;
namespace db = store::db;
using store::ArticleScope;
using store::NewArticle;

// Builds every text from the guid, so the stored row of any article can be predicted from its guid
// alone. image_header stays unset, and passing nullopt for the time makes an undated article.
NewArticle entry(const std::string& guid, std::optional<std::int64_t> published = 1000) {
  NewArticle e;
  e.guid = guid;
  e.link = "https://example.org/" + guid;
  e.title = "Title " + guid;
  e.author = "Author";
  e.published_at = published;
  e.content_html = "<p>" + guid + "</p>";
  e.content_text = guid;
  e.summary = "Summary " + guid;
  e.image_url = "https://example.org/" + guid + ".png";
  return e;
}

// The callback keeps its own copy of the seconds, so time stands still until the next call of this
// function.
void set_clock(std::int64_t seconds) {
  util::test_only_set_clock([seconds] { return seconds * 1'000'000'000; });
}

class ArticlesTest : public ::testing::Test {
 protected:
  // Clears the test clock when the fixture is destroyed, so a time set by one test does not leak
  // into the next test of the same process.
  ~ArticlesTest() override { util::test_only_set_clock({}); }

  // Opens the database on first use and keeps a pool that is already there. Tests with special
  // options therefore fill pool_ themselves first, and the helpers below then work on that one.
  store::Pool& pool() {
    if (!pool_) {
      auto opened = store::open(dir_ / "velthorn.db");
      EXPECT_TRUE(opened.ok()) << opened.error().text();
      pool_.emplace(std::move(opened).value());
    }
    return *pool_;
  }

  // A store for eight writers at once, named `file` in the test's directory. A writer that keeps
  // its connection takes the write lock again before the others wake from their busy waits, so
  // on a slow or sanitised build a waiter may starve past 5 s; the faults these tests are for fail
  // at once, whatever the time-out.
  void open_for_eight_writers(const std::string& file) {
    store::pool::Options options;
    options.path = (dir_ / file).string();
    options.max_connections = 8;
    options.open.busy_timeout_ms = 120'000;
    auto opened = store::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    pool_.emplace(std::move(opened).value());
  }

  // One thread a feed, each storing `rounds` batches of `size` articles into its feed, the guids
  // numbered on from "0": the ids each thread's calls returned, in order, and how many calls
  // failed.
  struct Written {
    // ids[t] belongs to the feed at index t. A failed call adds nothing there and raises failures
    // by one, so the positions are meaningful only when failures is 0.
    std::vector<std::vector<std::int64_t>> ids;
    int failures = 0;
  };
  Written write_batches_at_once(const std::vector<std::int64_t>& feeds, int rounds, int size) {
    // Sized before any thread starts and never resized while they run. Each thread appends only to
    // its own element, which is why no lock is needed.
    std::vector<std::vector<std::int64_t>> returned(feeds.size());
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < feeds.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < rounds; ++round) {
          std::vector<NewArticle> batch;
          // The guid is the article's position in everything its thread stores: with batches of 6,
          // round 2 and k 3 give "15". A test can therefore check the returned ids against their
          // index.
          for (int k = 0; k < size; ++k) batch.push_back(entry(std::to_string(round * size + k)));
          // Uses pool_ directly, so the pool has to be open before the threads start; pool() might
          // otherwise try to open it from several of them at once.
          auto ids = articles::upsert_fetched(*pool_, feeds[t], batch);
          // Each guid is new to its feed, so a list shorter than the batch is counted as a failure
          // too.
          if (!ids.ok() || ids->size() != batch.size()) {
            ++failures;
            continue;
          }
          returned[t].insert(returned[t].end(), ids->begin(), ids->end());
        }
      });
    }
    // The threads write into returned by reference, so all must have ended before it is moved out.
    for (auto& th : threads) th.join();
    return {std::move(returned), failures.load()};
  }

  template <class... Args>
  void sql(std::string_view text, const Args&... binds) {
    // A failed ASSERT leaves only this helper. The test is marked failed but continues with its
    // next line.
    auto r = store::pool::execute(pool(), text, binds...);
    ASSERT_TRUE(r.ok()) << r.error().text() << " in " << text;
  }

  // `count` articles of `feed` whose plain text is `text_bytes` of 'x', stored in one statement.
  void store_plain_articles(std::int64_t feed, std::int64_t count, std::int64_t text_bytes) {
    // A recursive query counts from 1 to count, and printf with the precision text_bytes repeats
    // the character that many times. Going past upsert_fetched keeps the preparation of thousands
    // of large rows to one statement.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) INSERT INTO"
        " articles (feed_id, guid, content_text, created_at) SELECT ?, 'g' || i, printf('%.*c',"
        " ?, 'x'), 0 FROM n",
        count, feed, text_bytes);
  }

  template <class T, class... Args>
  T value(std::string_view text, const Args&... binds) {
    // A failure is recorded and gives a default value such as 0 or "", so a test may see a second
    // failed check after the real one.
    auto r = store::pool::query_value<T>(pool(), text, binds...);
    EXPECT_TRUE(r.ok()) << r.error().text() << " in " << text;
    return r.ok() ? *r : T{};
  }

  // An account makes the feed remote, and is_system sets only the flag. Options left out are
  // stored as NULL. The title is "Feed " followed by the address, which the join tests rely on.
  std::int64_t add_feed(const std::string& url, std::optional<std::int64_t> folder = {},
                        std::optional<std::int64_t> account = {}, bool is_system = false) {
    return value<std::int64_t>(
        "INSERT INTO feeds (url, title, created_at, "
        "folder_id, account_id, is_system)"
        " VALUES (?, ?, 1, ?, ?, ?) RETURNING id",
        url, "Feed " + url, folder, account, is_system);
  }
  std::int64_t add_folder(const std::string& name) {
    return value<std::int64_t>("INSERT INTO folders (name, created_at) VALUES (?, 1) RETURNING id",
                               name);
  }
  std::int64_t add_account() {
    return value<std::int64_t>(
        "INSERT INTO accounts (kind, name, endpoint, created_at)"
        " VALUES ('miniflux', 'acc', 'http://127.0.0.1', 1) RETURNING id");
  }
  // Goes through the real upsert, so created_at comes from the current clock. The guid must be new
  // to the feed, because a known one returns no id and fails the check.
  std::int64_t add_article(std::int64_t feed, const std::string& guid,
                           std::optional<std::int64_t> published = 1000) {
    const NewArticle e = entry(guid, published);
    auto ids = articles::upsert_fetched(pool(), feed, std::span(&e, 1));
    EXPECT_TRUE(ids.ok() && ids->size() == 1u) << (ids.ok() ? "" : ids.error().text());
    return ids.ok() && !ids->empty() ? ids->front() : 0;
  }
  // The mapping is what makes an article remote for the queue: a flag change leaves a pending
  // state only for an article that has such a row.
  void map_remote(std::int64_t account, const std::string& remote, std::int64_t article) {
    sql("INSERT INTO account_articles (account_id, remote_id, article_id) "
        "VALUES (?, ?, ?)",
        account, remote, article);
  }
  articles::Article get(std::int64_t id) {
    auto a = articles::get_with_feed_title(pool(), id);
    EXPECT_TRUE(a.ok() && a->has_value()) << id;
    return a.ok() && a->has_value() ? **a : articles::Article{};
  }

  // Mirrors a queue row so that a test can compare the whole queue in one check, times included.
  struct Pending {
    std::int64_t account_id;
    std::string remote_id;
    std::string field;
    bool value;
    std::int64_t updated_at;
    bool operator==(const Pending&) const = default;
  };
  // Sorted by account, item and field and not by time, so expected lists have "read" before
  // "starred" whichever was queued first.
  std::vector<Pending> pending() {
    auto rows = store::pool::query_all(
        pool(),
        "SELECT * FROM account_pending_states ORDER BY account_id, remote_id, "
        "field",
        [](const db::Row& r) -> Result<Pending> {
          return Pending{TRY(r.get<std::int64_t>("account_id")),
                         TRY(r.get<std::string>("remote_id")), TRY(r.get<std::string>("field")),
                         TRY(r.get<bool>("value")), TRY(r.get<std::int64_t>("updated_at"))};
        });
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<Pending>{};
  }

  // Declared before the pool on purpose: members are destroyed in reverse order, so the pool
  // closes its files before their directory is removed.
  testing_support::TempDir dir_;
  std::optional<store::Pool> pool_;
};

TEST_F(ArticlesTest, GetJoinsTheFeedTitleAndUnknownIdsAreNoFailure) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  // Set before the article is stored, since created_at is taken from the clock at that moment.
  set_clock(5000);
  const std::int64_t id = add_article(feed, "g1");

  articles::Article want;
  want.id = id;
  want.feed_id = feed;
  want.guid = "g1";
  want.link = "https://example.org/g1";
  want.title = "Title g1";
  want.author = "Author";
  want.published_at = 1000;
  want.content_html = "<p>g1</p>";
  want.content_text = "g1";
  want.summary = "Summary g1";
  want.created_at = 5000;
  want.feed_title = "Feed https://a.example/feed";
  want.image_url = "https://example.org/g1.png";
  EXPECT_EQ(get(id), want);

  // No article has this id. Reading it gives an empty optional, and the setters succeed without
  // changing a row; the count below proves that they did not touch the existing article either.
  EXPECT_EQ(*articles::get_with_feed_title(pool(), id + 1), std::nullopt);
  EXPECT_TRUE(articles::set_read(pool(), id + 1, true).ok());
  EXPECT_TRUE(articles::set_starred(pool(), id + 1, true).ok());
  EXPECT_TRUE(articles::set_fulltext_fetched(pool(), id + 1).ok());
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE read OR starred"), 0);

  ASSERT_TRUE(articles::set_fulltext_fetched(pool(), id).ok());
  EXPECT_TRUE(get(id).fulltext_fetched);
}

// The stamp goes 100, 200 and then stays at 200, because marking unread at 300 and starring leave
// it alone. The recent list is ordered by this value, so an article does not drop out of it by
// being marked unread.
TEST_F(ArticlesTest, SettingReadStampsEveryTimeAndUnreadKeepsTheStamp) {
  const std::int64_t id = add_article(add_feed("https://a.example/feed"), "g1");
  set_clock(100);
  ASSERT_TRUE(articles::set_read(pool(), id, true).ok());
  EXPECT_EQ(get(id).last_read_at, 100);
  set_clock(200);
  ASSERT_TRUE(articles::set_read(pool(), id, true).ok());  // already read: moves anyway
  EXPECT_EQ(get(id).last_read_at, 200);
  set_clock(300);
  ASSERT_TRUE(articles::set_read(pool(), id, false).ok());
  EXPECT_FALSE(get(id).read);
  EXPECT_EQ(get(id).last_read_at, 200);
  ASSERT_TRUE(articles::set_starred(pool(), id, true).ok());
  EXPECT_TRUE(get(id).starred);
  EXPECT_EQ(get(id).last_read_at, 200);
}

TEST_F(ArticlesTest, FlagChangesQueueOnePendingStatePerRemoteItemAndNoneForLocalArticles) {
  const std::int64_t account = add_account();
  const std::int64_t remote_feed = add_feed("https://remote.example/feed", {}, account);
  const std::int64_t remote = add_article(remote_feed, "r1");
  const std::int64_t local = add_article(add_feed("https://local.example/feed"), "l1");
  map_remote(account, "item-1", remote);

  set_clock(100);
  ASSERT_TRUE(articles::set_read(pool(), local, true).ok());
  ASSERT_TRUE(articles::set_starred(pool(), local, true).ok());
  EXPECT_TRUE(pending().empty());

  // The times are kept per field. Starring at 100 stays 100, while the two read changes in the
  // same second give 100 and then 101, so the later one can be recognised as newer.
  ASSERT_TRUE(articles::set_starred(pool(), remote, true).ok());
  ASSERT_TRUE(articles::set_read(pool(), remote, true).ok());
  ASSERT_TRUE(articles::set_read(pool(), remote, false).ok());  // same second: updated_at + 1
  EXPECT_EQ(pending(), (std::vector<Pending>{{account, "item-1", "read", false, 101},
                                             {account, "item-1", "starred", true, 100}}));

  // Leaves the article unread, so the bulk mark below finds exactly one. That mark must queue its
  // change as a single flag change does: the read state turns true with time 500, and the starred
  // state is not rewritten.
  ASSERT_TRUE(articles::set_read(pool(), remote, false).ok());
  ArticleScope scope;
  scope.account_id = account;
  set_clock(500);
  EXPECT_EQ(*articles::mark_scope_read(pool(), scope), 1u);
  EXPECT_EQ(pending(), (std::vector<Pending>{{account, "item-1", "read", true, 500},
                                             {account, "item-1", "starred", true, 100}}));
}

TEST_F(ArticlesTest, FailedQueueRollsBackTheFlagChange) {
  const std::int64_t account = add_account();
  const std::int64_t id = add_article(add_feed("https://remote.example/feed", {}, account), "r1");
  map_remote(account, "item-1", id);
  // A trigger stands in for any failure of the queue statement.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON account_pending_states"
      " BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
  // The flag is changed and its state queued in one transaction, so a refused queue row must undo
  // both the flag and the read time. Otherwise the article would look read here while the server
  // is never told.
  auto r = articles::set_read(pool(), id, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_db());
  EXPECT_FALSE(get(id).read);
  EXPECT_EQ(get(id).last_read_at, std::nullopt);
  // The bulk path has to follow the same rule: the refused state of one article undoes the mark of
  // the whole scope.
  EXPECT_FALSE(articles::mark_scope_read(pool(), {}).ok());
  EXPECT_FALSE(get(id).read);
}

// The corpus every scope case runs against. Guids name what sets each article apart.
// A bulk mark changes every page of the rows it marks; it must not keep a copy of them all in
// memory (a statement journal) while it runs, which for a large library is a gigabyte.
TEST_F(ArticlesTest, ABulkMarkKeepsNoCopyOfThePagesItChanges) {
  // The small page cache keeps the normal memory use low. Temporary storage in memory makes a
  // statement journal, if there were one, show up in SQLite's own memory counter.
  store::pool::Options options;
  options.path = (dir_ / "large.db").string();
  options.open.cache_size_kib = 1024;
  options.open.temp_store_memory = true;
  auto opened = store::open(options);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  pool_.emplace(std::move(opened).value());
  const std::int64_t feed = add_feed("https://large.example/feed");
  constexpr std::int64_t kArticles = 2000, kTextBytes = 4000;  // 8 MB of rows
  store_plain_articles(feed, kArticles, kTextBytes);
  // Runs once with an empty scope and once with a single feed, so that marking everything and
  // marking a narrower scope both meet the limit.
  for (const ArticleScope& scope : {ArticleScope{}, [&] {
                                      ArticleScope one;
                                      one.feed_id = feed;
                                      return one;
                                    }()}) {
    // Each round must find all the articles unread again, or the second would have nothing to mark
    // and would use no memory.
    sql("UPDATE articles SET read = 0");
    sqlite3_int64 used = 0, peak = 0;
    // The last argument 1 resets the high-water mark to the present use. The second call then
    // reads the peak reached during the mark and the use after it.
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &peak, 1);
    auto marked = articles::mark_scope_read(pool(), scope);
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &peak, 0);
    ASSERT_TRUE(marked.ok()) << marked.error().text();
    EXPECT_EQ(*marked, static_cast<std::uint64_t>(kArticles));
    // The limit is 2000 * 4000 / 4, or 2,000,000 bytes. A full copy of the changed rows would need
    // about 8 MB and exceed it clearly, while the 1 MiB cache fits below.
    EXPECT_LT(peak - used, kArticles * kTextBytes / 4) << scope.feed_id.has_value();
  }
}

// Marking articles read rewrites their flags, not their text: each row keeps a small part in its
// table page and the rest on overflow pages, which an update of a flag leaves alone. With pages
// that held whole rows, marking everything read logged a copy of every article.
TEST_F(ArticlesTest, ABulkMarkLogsTheFlagsNotTheText) {
  const std::int64_t feed = add_feed("https://large.example/feed");
  constexpr std::int64_t kArticles = 2000, kTextBytes = 4250;  // 8.5 MB of rows
  store_plain_articles(feed, kArticles, kTextBytes);
  const fs::path log = dir_ / "velthorn.db-wal";
  // The write-ahead log is emptied first, so its size afterwards is what the mark alone has
  // written.
  testing_support::empty_log(pool());
  ASSERT_EQ(fs::file_size(log), 0u);
  auto marked = articles::mark_scope_read(pool(), {});
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  EXPECT_EQ(*marked, static_cast<std::uint64_t>(kArticles));
  // The limit is 2000 * 4250 / 4, or 2,125,000 bytes, a quarter of the text. Logging each
  // article's text would go far past it; logging only the pages that hold the flags stays under.
  EXPECT_LT(fs::file_size(log), static_cast<std::uintmax_t>(kArticles * kTextBytes / 4));
}

class MarkScopeReadTest : public ArticlesTest {
 protected:
  void SetUp() override {
    // Each feed stands for one case a scope has to tell apart: in a folder, loose, owned by an
    // account, a book inside the same folder, and a system feed. The folder holds both a normal
    // feed and a book so that leaving books out can be seen.
    folder_ = add_folder("news");
    account_ = add_account();
    const std::int64_t plain = add_feed("https://plain.example/feed", folder_);
    const std::int64_t other = add_feed("https://other.example/feed");
    const std::int64_t remote = add_feed("https://remote.example/feed", {}, account_);
    book_ = add_feed("ebook://book-1", folder_);
    const std::int64_t system = add_feed("https://system.example/feed", {}, {}, true);
    feed_ = plain;

    add_article(plain, "plain");
    add_article(plain, "plain-starred");
    // Flags and tags are not part of a fetched article, so they are set afterwards with SQL. This
    // also avoids a read time, which set_read would store and which would make the article count
    // as recent.
    sql("UPDATE articles SET starred = 1 WHERE guid = 'plain-starred'");
    add_article(plain, "plain-tagged");
    sql("UPDATE articles SET ai_tag = 'tech' WHERE guid = 'plain-tagged'");
    add_article(plain, "plain-read");
    sql("UPDATE articles SET read = 1 WHERE guid = 'plain-read'");
    add_article(other, "other-undated", std::nullopt);
    add_article(other, "other-new", 5000);
    add_article(other, "other-recent");  // read once, then set unread again
    sql("UPDATE articles SET last_read_at = 42 WHERE guid = 'other-recent'");
    add_article(remote, "remote");
    add_article(book_, "book");
    add_article(system, "system");
  }

  // Compares the read articles before and after the mark, so the result holds only those this call
  // changed. The count returned by the store must agree with that difference.
  std::set<std::string> marked_after(const ArticleScope& scope) {
    auto before = read_guids();
    auto n = articles::mark_scope_read(pool(), scope);
    EXPECT_TRUE(n.ok()) << n.error().text();
    std::set<std::string> marked;
    for (const auto& g : read_guids())
      if (!before.count(g)) marked.insert(g);
    EXPECT_EQ(n.ok() ? *n : 0u, marked.size());
    // Restores the starting state for the next case: only plain-read is read. Marking a scope
    // leaves last_read_at alone, so nothing else has to be put back.
    sql("UPDATE articles SET read = (guid = 'plain-read')");
    return marked;
  }

  std::set<std::string> read_guids() {
    auto rows = store::pool::query_all(pool(), "SELECT guid FROM articles WHERE read = 1",
                                       db::column<std::string>("guid"));
    return rows.ok() ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>{};
  }

  std::int64_t folder_ = 0, account_ = 0, feed_ = 0, book_ = 0;
};

TEST_F(MarkScopeReadTest, EachScopeFieldNarrowsTheUnreadArticlesMarked) {
  // Eight guids. Missing are plain-read, which is read already, and the book's chapter, which is
  // reached only through its own feed.
  const std::set<std::string> all_but_books = {"plain",         "plain-starred", "plain-tagged",
                                               "other-undated", "other-new",     "other-recent",
                                               "remote",        "system"};
  struct Case {
    const char* name;
    ArticleScope scope;
    std::set<std::string> marked;
  };
  std::vector<Case> cases;
  // Each case starts from an empty scope and changes only the fields it is about, so the expected
  // set is the effect of those fields alone.
  auto add = [&](const char* name, auto set, std::set<std::string> marked) {
    ArticleScope s;
    set(s);
    cases.push_back({name, s, std::move(marked)});
  };
  add(
      "empty: every feed but books", [](ArticleScope&) {}, all_but_books);
  // Marking considers only unread articles in any case, and the sort order matters only to lists.
  add(
      "unread and sort_asc change nothing", [](ArticleScope& s) { s.unread = s.sort_asc = true; },
      all_but_books);
  add("feed", [&](ArticleScope& s) { s.feed_id = feed_; },
      {"plain", "plain-starred", "plain-tagged"});
  // Naming the book's feed is what brings its chapters in; the folder that contains the book does
  // not.
  add("book feed reaches its chapters", [&](ArticleScope& s) { s.feed_id = book_; }, {"book"});
  add("folder leaves its book out", [&](ArticleScope& s) { s.folder_id = folder_; },
      {"plain", "plain-starred", "plain-tagged"});
  add("account", [&](ArticleScope& s) { s.account_id = account_; }, {"remote"});
  add("local only keeps the system feed", [](ArticleScope& s) { s.local_only = true; },
      {"plain", "plain-starred", "plain-tagged", "other-undated", "other-new", "other-recent",
       "system"});
  // A feed cannot both belong to an account and belong to none, so the two conditions together
  // match nothing and the call is still no error.
  add("local only with an account",
      [&](ArticleScope& s) { s.local_only = true, s.account_id = account_; }, {});
  add("tag", [](ArticleScope& s) { s.tag = "tech"; }, {"plain-tagged"});
  add("tag is exact", [](ArticleScope& s) { s.tag = "Tech"; }, {});
  add("starred", [](ArticleScope& s) { s.starred = true; }, {"plain-starred"});
  // Recent means that a read time is stored, whatever the read flag says. other-recent is unread
  // but has the stamp 42, so it is marked.
  add("recent", [](ArticleScope& s) { s.recent = true; }, {"other-recent"});
  // The one match is published at exactly 5000, so the limit is inclusive here as well, and an
  // article without a date never reaches it.
  add("since drops undated articles", [](ArticleScope& s) { s.since = 5000; }, {"other-new"});
  add("since is inclusive", [](ArticleScope& s) { s.since = 1000; },
      {"plain", "plain-starred", "plain-tagged", "other-new", "other-recent", "remote", "system"});
  // Fields combine as "and": the feed has three unread articles and only one of them is starred.
  add("feed and starred", [&](ArticleScope& s) { s.feed_id = feed_, s.starred = true; },
      {"plain-starred"});
  add("unknown feed", [](ArticleScope& s) { s.feed_id = 9999; }, {});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marked_after(c.scope), c.marked);
  }
}

TEST_F(MarkScopeReadTest, LeavesLastReadAtAloneAndReturnsZeroWhenNothingIsUnread) {
  // The eight are those of all_but_books above. The second call finds nothing unread in scope and
  // returns 0 instead of failing.
  EXPECT_EQ(*articles::mark_scope_read(pool(), {}), 8u);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE last_read_at IS NOT NULL"),
            1);  // only other-recent's old stamp
  EXPECT_EQ(*articles::mark_scope_read(pool(), {}), 0u);
  ArticleScope recent;
  recent.recent = true;
  // With everything unread again the recent scope still finds one article, which shows that the
  // bulk mark gave none of the others a read time.
  sql("UPDATE articles SET read = 0");
  EXPECT_EQ(*articles::mark_scope_read(pool(), recent), 1u);
}

// What a second fetch of known guids does, by kind of feed.
TEST_F(ArticlesTest, UpsertInsertsNewGuidsOnceAndRewritesOnlyTheAnnouncementFeed) {
  // Stored articles are rewritten only when the feed has both the announcement address and the
  // system flag. The last two cases each have one of the two and must behave like an ordinary
  // feed.
  const struct {
    const char* name;
    std::string url;
    bool is_system;
    bool rewrites;
  } cases[] = {
      {"ordinary feed", "https://a.example/feed", false, false},
      {"announcement feed", std::string(store::official::kAnnouncementsFeedUrl), true, true},
      {"system flag on another url", "https://b.example/feed", true, false},
      {"announcement url without the flag", std::string(store::official::kAnnouncementsFeedUrl),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM feeds");
    const std::int64_t feed = add_feed(c.url, {}, {}, c.is_system);

    set_clock(100);
    // The same guid twice in one batch is treated as if the second had arrived in a later fetch:
    // the announcement feed takes over its title, any other feed ignores it, and in neither case
    // is it returned as a new id.
    NewArticle twin = entry("a");
    twin.title = "Twin of a";
    const std::vector<NewArticle> first = {entry("a"), entry("b"), twin};
    auto ids = articles::upsert_fetched(pool(), feed, first);
    ASSERT_TRUE(ids.ok()) << ids.error().text();
    ASSERT_EQ(ids->size(), 2u);  // the twin is no new article
    EXPECT_EQ(get((*ids)[0]).title, c.rewrites ? "Twin of a" : "Title a");
    EXPECT_EQ(get((*ids)[1]).guid, "b");

    // Gives the articles everything a reader or a feature may have added, so that the comparison
    // after the second fetch shows whether a rewrite keeps it.
    sql("UPDATE articles SET read = 1, starred = 1, pinned = 1, ai_tag = 't', "
        "last_read_at = 7,"
        " fulltext_fetched = 1");
    const articles::Article kept = get((*ids)[0]);
    // Differs from the stored article in every content field. It also drops image_url and brings
    // an image_header, to show that a rewrite clears values as well as setting them.
    NewArticle edited = entry("a", 2000);
    edited.title = "Edited";
    edited.link = "https://example.org/edited";
    edited.author = "Someone";
    edited.content_html = "<p>edited</p>";
    edited.content_text = "edited";
    edited.summary = "new summary";
    edited.image_url = std::nullopt;
    edited.image_header = "https://example.org/header.png";
    set_clock(200);
    const std::vector<NewArticle> second = {edited, entry("c")};
    auto again = articles::upsert_fetched(pool(), feed, second);
    ASSERT_TRUE(again.ok()) << again.error().text();
    // Only "c" is returned, although "a" was rewritten in the announcement feed: the ids mean new
    // articles and not changed ones.
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(get(again->front()).guid, "c");
    EXPECT_EQ(get(again->front()).created_at, 200);
    EXPECT_FALSE(get(again->front()).read);

    // Starts from the article as it was before the second fetch. Whatever is not assigned below
    // must be unchanged, such as the id, created_at, the flags and the read time.
    articles::Article want = kept;
    if (c.rewrites) {
      want.title = "Edited";
      want.link = "https://example.org/edited";
      want.author = "Someone";
      want.published_at = 2000;
      want.content_html = "<p>edited</p>";
      want.content_text = "edited";
      want.summary = "new summary";
      want.image_url = std::nullopt;
    }
    EXPECT_EQ(get((*ids)[0]), want);
    // The article record has no header image, so the column is read directly.
    EXPECT_EQ(
        value<std::optional<std::string>>("SELECT image_header FROM articles WHERE id = ?",
                                          (*ids)[0]),
        c.rewrites ? std::optional<std::string>("https://example.org/header.png") : std::nullopt);
    // SQL joins the tag 't' and the pinned flag 1 into "t1", which checks in one value that both
    // survived.
    EXPECT_EQ(value<std::string>("SELECT ai_tag || pinned FROM articles WHERE id = ?", (*ids)[0]),
              "t1");
  }
}

TEST_F(ArticlesTest, UpsertStoresTextsAsGivenAndOnlyOptionalsAsNull) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  NewArticle bare;
  // Only the guid is set. The comparison with '' is not true for NULL, so a count of 1 proves that
  // the texts were stored as empty strings and only the optional fields as NULL.
  bare.guid = "bare";
  const auto ids = *articles::upsert_fetched(pool(), feed, std::span(&bare, 1));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE id = ? AND link = ''"
                                " AND title = '' AND content_html = '' AND summary = ''"
                                " AND published_at IS NULL AND image_url IS NULL"
                                " AND image_header IS NULL",
                                ids.at(0)),
            1);
}

TEST_F(ArticlesTest, EmptyBatchTouchesNoDatabase) {
  // With the pool closed any use of the database would fail, so a good result proves that an empty
  // batch returns before it asks for a connection.
  pool().close();
  auto ids = articles::upsert_fetched(pool(), 1, {});
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  EXPECT_TRUE(ids->empty());
}

TEST_F(ArticlesTest, BatchForADeletedFeedFailsAndStoresNothing) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  const std::vector<NewArticle> batch = {entry("x"), entry("y")};
  sql("DELETE FROM feeds");
  // Another feed exists under the next id, so the failure comes from the missing feed and not from
  // an empty table. The count of 0 also shows that the batch did not end up in that feed.
  sql("INSERT INTO feeds (id, url, created_at) VALUES (?, "
      "'https://other.example/', 1)",
      feed + 1);
  auto r = articles::upsert_fetched(pool(), feed, batch);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_db());
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles"), 0);
}

// Eight refreshes at once, on eight connections, half of them into one feed: none of them may lose
// its batch to "database is locked".
TEST_F(ArticlesTest, EightConcurrentRefreshesAllCommit) {
  // An ASSERT inside the helper would end only the helper. This wrapper ends the test as well, so
  // it does not go on without a store.
  ASSERT_NO_FATAL_FAILURE(open_for_eight_writers("concurrent.db"));

  std::vector<std::int64_t> feeds;
  for (int i = 0; i < 5; ++i) feeds.push_back(add_feed("https://f" + std::to_string(i) + "/"));
  constexpr int kThreads = 8, kRounds = 15, kBatch = 20;
  std::atomic<int> failures = 0;
  std::vector<std::vector<std::int64_t>> returned(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0-3 share feed 0 and overlap in their guids; 4-7 have a feed each.
      const std::int64_t feed = t < 4 ? feeds[0] : feeds[t - 3];
      for (int round = 0; round < kRounds; ++round) {
        std::vector<NewArticle> batch;
        for (int k = 0; k < kBatch; ++k) {
          // Each of the sharing threads is shifted by 5 from the one before, so most of their
          // guids collide while some are their own. In round 2 with k 3, thread 1 stores g48 and
          // thread 0 stores g43.
          const int n = t < 4 ? round * kBatch + k + t * 5 : round * kBatch + k;
          batch.push_back(entry("g" + std::to_string(n)));
        }
        auto ids = articles::upsert_fetched(*pool_, feed, batch);
        if (!ids.ok()) {
          ADD_FAILURE() << ids.error().text();
          ++failures;
          continue;
        }
        returned[t].insert(returned[t].end(), ids->begin(), ids->end());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Checked before the counts, which are only right if no batch was lost.
  ASSERT_EQ(failures, 0);

  // An id returned by two calls would mean that both took the same article for new. After sorting,
  // such a pair would lie side by side.
  std::vector<std::int64_t> all;
  for (const auto& ids : returned) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id returned twice";
  // The shared feed gets guids 0 to 299 from thread 0 and up to 314 from thread 3, which is 15 *
  // 20 + 3 * 5 = 315 rows. With 300 rows from each of the four other threads the total is 1515.
  const std::int64_t shared_rows = kRounds * kBatch + 3 * 5;
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE feed_id = ?", feeds[0]),
            shared_rows);
  EXPECT_EQ(static_cast<std::int64_t>(all.size()), shared_rows + 4 * kRounds * kBatch);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles"),
            static_cast<std::int64_t>(all.size()));
}

// Refreshes that wait for the writer are stored together in one transaction: a batch that fails
// there (its feed is gone) must fail alone, and the others of its transaction still commit.
TEST_F(ArticlesTest, FailingBatchAmongConcurrentRefreshesFailsAlone) {
  ASSERT_NO_FATAL_FAILURE(open_for_eight_writers("grouped.db"));
  std::vector<std::int64_t> feeds;
  for (int i = 0; i < 6; ++i) feeds.push_back(add_feed("https://g" + std::to_string(i) + "/"));
  // The feed really existed and was then deleted, so its batches are well formed and fail only
  // when they are stored.
  const std::int64_t gone = add_feed("https://gone.example/");
  sql("DELETE FROM feeds WHERE id = ?", gone);

  constexpr int kRounds = 20, kBatch = 10;
  std::atomic<int> good_failures = 0, bad_successes = 0;
  std::vector<std::thread> threads;
  // Seven threads: 0 to 5 write to existing feeds and 6 keeps sending batches for the deleted one,
  // so that good and bad batches meet in the same transactions.
  for (int t = 0; t <= 6; ++t) {
    threads.emplace_back([&, t] {
      const std::int64_t feed = t < 6 ? feeds[t] : gone;
      for (int round = 0; round < kRounds; ++round) {
        std::vector<NewArticle> batch;
        for (int k = 0; k < kBatch; ++k) {
          batch.push_back(entry("r" + std::to_string(round * kBatch + k)));
        }
        auto ids = articles::upsert_fetched(*pool_, feed, batch);
        // The two counters separate the two ways to go wrong: a good batch dragged down by the bad
        // one, and a bad batch reported as stored.
        if (t < 6 && !ids.ok()) ++good_failures;
        if (t == 6 && ids.ok()) ++bad_successes;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good_failures, 0);
  EXPECT_EQ(bad_successes, 0);
  // All six feeds receive the same 200 guids, so 1200 rows also show that a guid has to be unique
  // only within its feed.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles"), 6 * kRounds * kBatch);
}

// A transaction of queued batches ends once it ran its time, and the batches it left are
// written by the next writer: each call still gets exactly its own rows' ids, in its order, and
// every row is stored once. A trigger makes each insert slow enough to pass the time.
TEST_F(ArticlesTest, ConcurrentBatchesLeftByALongTransactionAreWrittenByTheNext) {
  ASSERT_NO_FATAL_FAILURE(open_for_eight_writers("slow.db"));
  // The count over 2000 generated rows has no effect on the data; it only costs time for each
  // stored article.
  sql("CREATE TRIGGER slow_insert AFTER INSERT ON articles BEGIN SELECT count(*) FROM (WITH"
      " RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) SELECT i"
      " FROM n); END");
  constexpr int kThreads = 8, kRounds = 3, kBatch = 6;
  std::vector<std::int64_t> feeds;
  for (int t = 0; t < kThreads; ++t) feeds.push_back(add_feed("https://s" + std::to_string(t)));
  const auto [returned, failures] = write_batches_at_once(feeds, kRounds, kBatch);
  ASSERT_EQ(failures, 0);
  for (int t = 0; t < kThreads; ++t) {
    const auto guids =
        store::pool::query_all(pool(), "SELECT guid FROM articles WHERE feed_id = ? ORDER BY id",
                               store::db::column<std::string>("guid"), feeds[t]);
    ASSERT_TRUE(guids.ok());
    ASSERT_EQ(guids->size(), static_cast<std::size_t>(kRounds * kBatch));
    // The guids were numbered by position, so the id at index i must belong to guid i. Ids handed
    // to the wrong call or in the wrong order would be noticed here, which the row counts alone
    // could not show.
    for (std::size_t i = 0; i < returned[t].size(); ++i) {
      EXPECT_EQ(value<std::string>("SELECT guid FROM articles WHERE id = ?", returned[t][i]),
                std::to_string(i))
          << "feed " << t;
    }
  }
  // 8 threads with 3 rounds of 6 articles make 144 rows, so no batch left over for a later
  // transaction was lost or written twice.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles"), kThreads * kRounds * kBatch);
}

// What each stored row saw: the commits made before it, and its feed. Installed into every
// connection opened while it is registered: a commit hook and note_row(feed), which also costs
// a millisecond, as a row does on a slow disk.
struct CommitProbe {
  // Everything is static because SQLite calls plain functions that get no object to work on.
  // Several connections call them from different threads, hence the mutex for the list and the
  // atomic counter.
  static inline std::mutex mu;
  static inline std::atomic<std::int64_t> commits{0};
  static inline std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // Guarded by mu

  // Must return 0, since any other value makes SQLite turn the commit into a rollback.
  static int on_commit(void*) {
    ++commits;
    return 0;
  }
  // SQLite lets one connection write at a time, so no other transaction commits between two rows
  // of the same one. Rows that note the same number of commits therefore belong to the same
  // transaction. The pause comes before the lock, so the mutex is held only for the append.
  static void note_row(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mu);
    rows.emplace_back(commits.load(), sqlite3_value_int64(argv[0]));
    sqlite3_result_null(ctx);
  }
  // Called by SQLite for each connection it opens. Returning the result of the registration makes
  // the opening fail if note_row could not be added, instead of letting the trigger fail later.
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_commit_hook(db, on_commit, nullptr);
    return sqlite3_create_function(db, "note_row", 1, SQLITE_UTF8, nullptr, note_row, nullptr,
                                   nullptr);
  }
  // sqlite3_auto_extension takes a function without parameters but calls it with the three that
  // install declares, so the cast is how SQLite expects it to be passed.
  static void (*entry())() { return reinterpret_cast<void (*)()>(&install); }
};

// A command's write waits for the refresh transaction in progress, never for the refreshes
// queued behind it: a transaction of queued batches ends once it ran about 50 ms, so with
// eight refreshes of about 30 ms each queued at every turn, none writes more than three.
TEST_F(ArticlesTest, ConcurrentRefreshTransactionsEndSoonHoweverManyBatchesWait) {
  {
    // The list is static and outlives a test, so rows from an earlier run in the same process must
    // be removed first.
    std::lock_guard lock(CommitProbe::mu);
    CommitProbe::rows.clear();
  }
  // Registered before the store is opened, because only connections opened afterwards get the
  // function, and each connection that inserts an article needs it for the trigger.
  ASSERT_EQ(sqlite3_auto_extension(CommitProbe::entry()), SQLITE_OK);
  // Done by a destructor so that a failed ASSERT, which leaves the test early, also stops the
  // probe from being installed into the connections of later tests.
  struct Uninstall {
    ~Uninstall() { sqlite3_cancel_auto_extension(CommitProbe::entry()); }
  } uninstall;
  ASSERT_NO_FATAL_FAILURE(open_for_eight_writers("bounded.db"));
  sql("CREATE TRIGGER probe AFTER INSERT ON articles BEGIN SELECT note_row(new.feed_id); END");
  // Thirty rows of at least one millisecond each make a batch last 30 ms or more, which is what
  // brings the time limit of a transaction into play.
  constexpr int kThreads = 8, kRounds = 3, kBatch = 30;
  std::vector<std::int64_t> feeds;
  for (int t = 0; t < kThreads; ++t) feeds.push_back(add_feed("https://b" + std::to_string(t)));
  ASSERT_EQ(write_batches_at_once(feeds, kRounds, kBatch).failures, 0);
  std::map<std::int64_t, std::set<std::int64_t>> feeds_by_transaction;
  {
    std::lock_guard lock(CommitProbe::mu);
    // One note per stored article, 8 * 3 * 30 = 720. With fewer, the grouping below would rest on
    // incomplete data.
    ASSERT_EQ(CommitProbe::rows.size(), static_cast<std::size_t>(kThreads * kRounds * kBatch));
    // Counting feeds amounts to counting batches: each thread has its own feed and sends its next
    // batch only after the previous call has returned, so a transaction holds at most one batch of
    // a feed.
    for (const auto& [commits, feed] : CommitProbe::rows)
      feeds_by_transaction[commits].insert(feed);
  }
  std::size_t most = 0;
  for (const auto& [commits, batches] : feeds_by_transaction) most = std::max(most, batches.size());
  // With batches of about 30 ms, the limit of about 50 ms is passed during the second. The third
  // allowed here leaves room for timing that is not exact.
  EXPECT_LE(most, 3u) << feeds_by_transaction.size() << " transactions";
}

TEST_F(ArticlesTest, ListPagesPinnedFirstThenNewestWithUndatedLast) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  const std::int64_t book = add_feed("ebook://b");
  const std::int64_t old_id = add_article(feed, "old", 100);
  const std::int64_t undated = add_article(feed, "undated", std::nullopt);
  const std::int64_t new_a = add_article(feed, "new-a", 300);
  const std::int64_t new_b = add_article(feed, "new-b", 300);
  // Given the oldest date of all on purpose, so that only the pin can bring it to the front.
  const std::int64_t pinned = add_article(feed, "pinned", 50);
  const std::int64_t chapter = add_article(book, "chapter", 500);
  sql("UPDATE articles SET pinned = 1 WHERE id = ?", pinned);

  // Reduces a page to its ids, since this test is about order alone. A failed call gives an empty
  // list and is reported.
  auto ids_of = [&](const ArticleScope& scope, std::int64_t limit, std::int64_t offset) {
    auto rows = articles::list_articles(pool(), scope, limit, offset);
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::vector<std::int64_t> ids;
    for (const auto& r : rows.value_or({})) ids.push_back(r.id);
    return ids;
  };
  using Ids = std::vector<std::int64_t>;
  // A limit of -1 means no limit. The two articles of time 300 are ordered by id with the later
  // one first, and the chapter is left out although it is the newest, because it belongs to a
  // book.
  EXPECT_EQ(ids_of({}, -1, 0), (Ids{pinned, new_b, new_a, old_id, undated}));
  EXPECT_EQ(ids_of({}, 2, 1), (Ids{new_b, new_a}));
  ArticleScope asc;
  asc.sort_asc = true;
  // Ascending order turns round the dates and the ids among equal dates, but the pinned article
  // stays first and the undated one stays last.
  EXPECT_EQ(ids_of(asc, -1, 0), (Ids{pinned, old_id, new_a, new_b, undated}));
  ArticleScope one_feed;
  one_feed.feed_id = feed;
  EXPECT_EQ(ids_of(one_feed, -1, 0), ids_of({}, -1, 0));
  one_feed.feed_id = book;
  EXPECT_EQ(ids_of(one_feed, -1, 0), (Ids{chapter}));

  ArticleScope recent;
  recent.recent = true;
  // The recent list follows the time of reading and ignores the pin: old_id was read at 901 and
  // pinned at 900, so old_id comes first.
  set_clock(900);
  ASSERT_TRUE(articles::set_read(pool(), pinned, true).ok());
  set_clock(901);
  ASSERT_TRUE(articles::set_read(pool(), old_id, true).ok());
  EXPECT_EQ(ids_of(recent, -1, 0), (Ids{old_id, pinned}));
}

// The list statements pick an index and, deep in a folder or an account, merge the feeds' own
// orders; every page must still be the one that a single statement sorting the whole scope gives.
class ListPagesTest : public ArticlesTest {
 protected:
  // The list defined as one statement: every scope filter, then the full order, then the page.
  static constexpr std::string_view kWholeScopeSorted =
      "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, "
      "a.read, a.starred, a.pinned, a.summary, CASE COALESCE(f.image_preview, (SELECT value "
      "FROM settings WHERE key = 'image_preview'), 'header') WHEN 'header' THEN "
      "COALESCE(a.image_header, a.image_url) ELSE COALESCE(a.image_url, a.image_header) END AS "
      "image_url, a.last_read_at FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE "
      "(?1 IS NULL OR a.feed_id = ?1) AND (?2 = 0 OR a.read = 0) AND (?3 = 0 OR a.starred = 1) "
      "AND (?6 IS NULL OR a.ai_tag = ?6) AND (?7 IS NULL OR f.folder_id = ?7) "
      "AND (?8 = 0 OR a.last_read_at IS NOT NULL) AND (?9 IS NULL OR a.published_at >= ?9) "
      "AND (?11 IS NULL OR f.account_id = ?11) AND (?12 = 0 OR f.account_id IS NULL) "
      "AND (f.url NOT LIKE 'ebook://%' OR (?1 IS NOT NULL AND a.feed_id = ?1)) "
      "ORDER BY CASE WHEN ?8 = 1 THEN a.last_read_at END DESC, a.pinned DESC, "
      "CASE WHEN ?10 = 0 THEN a.published_at END DESC NULLS LAST, "
      "CASE WHEN ?10 = 1 THEN a.published_at END ASC NULLS LAST, "
      "CASE WHEN ?10 = 0 THEN a.id END DESC, CASE WHEN ?10 = 1 THEN a.id END ASC "
      "LIMIT ?4 OFFSET ?5";

  // A folder of three feeds, a remote account's feed and a book in it, another folder and a
  // loose feed: 2,700 articles with publication times shared by three, some undated, pinned
  // (also with values other than 0 and 1), read, read once, starred and tagged.
  void SetUp() override {
    // The folder holds feeds of different size, one of them owned by the account, plus a book that
    // its list must leave out. The last two feeds lie outside, so a merge that took in too much
    // would show.
    folder_ = add_folder("news");
    account_ = add_account();
    big_ = add_feed("https://big.example/feed", folder_);
    const std::int64_t mid = add_feed("https://mid.example/feed", folder_);
    const std::int64_t small = add_feed("https://small.example/feed", folder_);
    remote_ = add_feed("https://remote.example/feed", folder_, account_);
    book_ = add_feed("ebook://book", folder_);
    const std::int64_t elsewhere = add_feed("https://elsewhere.example/feed", add_folder("o"));
    const std::int64_t loose = add_feed("https://loose.example/feed");
    // The last digit of i picks the feed: 0 to 4 give half of all rows to big_, 5 and 6 a fifth to
    // mid. Each 37th row has no date. The others get a scattered time: for i = 1, 7919 % 900 is
    // 719, divided by 3 is 239, times 10 is 2390. The division by 3 is what makes neighbouring
    // values share a time.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2700)"
        " INSERT INTO articles (feed_id, guid, title, published_at, read, starred, pinned,"
        " last_read_at, ai_tag, created_at)"
        " SELECT CASE WHEN i % 10 < 5 THEN ?1 WHEN i % 10 < 7 THEN ?2 WHEN i % 10 = 7 THEN ?3"
        " WHEN i % 20 = 8 THEN ?4 WHEN i % 20 = 18 THEN ?5 WHEN i % 20 = 9 THEN ?6 ELSE ?7 END,"
        " 'g' || i, 'T' || i, CASE WHEN i % 37 = 0 THEN NULL ELSE (i * 7919 % 900) / 3 * 10 END,"
        " i % 3 = 0, i % 7 = 0, CASE WHEN i % 211 = 0 THEN 2 WHEN i % 223 = 0 THEN -1"
        " ELSE i % 53 = 0 END, CASE WHEN i % 3 = 0 OR i % 11 = 0 THEN 5000 + i % 400 END,"
        " CASE WHEN i % 5 = 0 THEN 'tech' END, 1 FROM n",
        big_, mid, small, remote_, book_, elsewhere, loose);
  }

  Result<std::vector<articles::ArticleListItem>> whole_scope_sorted(const ArticleScope& s,
                                                                    std::int64_t limit,
                                                                    std::int64_t offset) {
    // The binds are positional and must follow the numbers ?1 to ?12 in the statement. Limit and
    // offset are 4 and 5, in the middle of the filters.
    return store::pool::query_all(pool(), kWholeScopeSorted, articles::decode_article_list_item,
                                  s.feed_id, s.unread, s.starred, limit, offset, s.tag, s.folder_id,
                                  s.recent, s.since, s.sort_asc, s.account_id, s.local_only);
  }

  std::int64_t folder_ = 0, account_ = 0, big_ = 0, remote_ = 0, book_ = 0;
};

TEST_F(ListPagesTest, EveryPageIsTheWholeScopeSortedAndCut) {
  // Applies the given setters one after another to an empty scope, so each scope below reads as a
  // list of its conditions.
  const auto scope = [](auto&&... set) {
    ArticleScope s;
    (set(s), ...);
    return s;
  };
  const auto asc = [](ArticleScope& s) { s.sort_asc = true; };
  const auto unread = [](ArticleScope& s) { s.unread = true; };
  const auto starred = [](ArticleScope& s) { s.starred = true; };
  const auto recent = [](ArticleScope& s) { s.recent = true; };
  const auto local = [](ArticleScope& s) { s.local_only = true; };
  const auto in_folder = [this](ArticleScope& s) { s.folder_id = folder_; };
  const auto of_account = [this](ArticleScope& s) { s.account_id = account_; };
  const auto tagged = [](ArticleScope& s) { s.tag = "tech"; };
  const auto since = [](ArticleScope& s) { s.since = 1500; };
  const struct {
    const char* name;
    ArticleScope scope;
  } scopes[] = {
      {"all", scope()},
      {"all oldest", scope(asc)},
      {"feed", scope([this](ArticleScope& s) { s.feed_id = big_; })},
      {"feed oldest", scope([this](ArticleScope& s) { s.feed_id = big_; }, asc)},
      {"book oldest", scope([this](ArticleScope& s) { s.feed_id = book_; }, asc)},
      {"folder", scope(in_folder)},
      {"folder oldest", scope(in_folder, asc)},
      {"folder unread", scope(in_folder, unread)},
      {"folder starred oldest", scope(in_folder, starred, asc)},
      {"folder tagged since", scope(in_folder, tagged, since)},
      {"folder local", scope(in_folder, local)},
      {"folder recent", scope(in_folder, recent)},
      {"account", scope(of_account)},
      {"account oldest", scope(of_account, asc)},
      {"unread", scope(unread)},
      {"unread oldest", scope(unread, asc)},
      {"starred", scope(starred)},
      {"starred oldest", scope(starred, asc)},
      {"recent", scope(recent)},
      {"recent oldest", scope(recent, asc)},
      {"local since oldest", scope(local, since, asc)},
  };
  // Covers the first page, deep pages, one that is cut at an uneven place, one past the end, no
  // limit, a limit of 0 and a negative offset. SQLite takes a negative offset as 0, and the paged
  // list has to do the same.
  const std::pair<std::int64_t, std::int64_t> pages[] = {{100, 0},    {100, 1000}, {7, 1199},
                                                         {500, 1800}, {100, 5000}, {-1, 0},
                                                         {-1, 1100},  {0, 0},      {50, -5}};
  for (const auto& s : scopes) {
    for (const auto& [limit, offset] : pages) {
      SCOPED_TRACE(std::string(s.name) + " limit " + std::to_string(limit) + " offset " +
                   std::to_string(offset));
      auto got = articles::list_articles(pool(), s.scope, limit, offset);
      auto want = whole_scope_sorted(s.scope, limit, offset);
      ASSERT_TRUE(got.ok() && want.ok());
      // Compared as JSON, so every field a client receives counts, and a difference is printed as
      // readable text. The 21 scopes with 9 pages each make 189 comparisons.
      EXPECT_EQ(json::to_json(*got), json::to_json(*want));
    }
  }
}

// Consecutive deep pages join up into the rest of the list: the merge must put every row on the
// right side of every page boundary, not only gather the right rows for one page.
TEST_F(ListPagesTest, ConsecutiveDeepPagesJoinUpIntoTheRestOfTheList) {
  // Four scopes, so that the merge is checked in both directions, with a filter, and for an
  // account as well as for a folder.
  ArticleScope folder, folder_oldest, folder_unread, account;
  folder.folder_id = folder_oldest.folder_id = folder_unread.folder_id = folder_;
  folder_oldest.sort_asc = true;
  folder_unread.unread = true;
  account.account_id = account_;
  for (const ArticleScope& scope : {folder, folder_oldest, folder_unread, account}) {
    SCOPED_TRACE(json::to_json(scope));
    const std::int64_t from = 1000;
    std::vector<articles::ArticleListItem> joined;
    // Advances by exactly the page size, so a row taken by two pages or by none makes the joined
    // list differ. Since 23 is no multiple of 3, page boundaries keep falling at different places
    // among rows that share a time.
    for (std::int64_t offset = from;; offset += 23) {
      auto page = articles::list_articles(pool(), scope, 23, offset);
      ASSERT_TRUE(page.ok()) << page.error().text();
      // An empty page is the end of the list and the only normal way out of this loop.
      if (page->empty()) break;
      joined.insert(joined.end(), page->begin(), page->end());
    }
    auto rest = whole_scope_sorted(scope, -1, from);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(json::to_json(joined), json::to_json(*rest));
  }
}

// A value the merge of the feeds' orders cannot rank (a REAL time, written by hand) leaves the
// page to the statement, which fails to read that row only where the page holds it.
TEST_F(ListPagesTest, DeepFolderPagesWithAnUnrankableTimeMatchTheWholeScopeSorted) {
  // The column keeps 1000.5 as a REAL because it cannot become an integer without loss. Article
  // g1001 ends in 1 and so belongs to big_, which lies in the folder under test.
  sql("UPDATE articles SET published_at = 1000.5 WHERE guid = 'g1001'");
  ArticleScope in_folder;
  in_folder.folder_id = folder_;
  for (const std::int64_t offset : {0, 1000, 1400, 1800}) {
    SCOPED_TRACE(offset);
    auto got = articles::list_articles(pool(), in_folder, 200, offset);
    auto want = whole_scope_sorted(in_folder, 200, offset);
    // Both must succeed or both fail. A page that does not hold the odd row has to be listed
    // normally, and one that does must give the same error text as the plain statement.
    ASSERT_EQ(got.ok(), want.ok());
    if (got.ok()) {
      EXPECT_EQ(json::to_json(*got), json::to_json(*want));
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
    }
  }
}

TEST_F(ArticlesTest, ListImageFollowsTheFeedModeThenTheSettingThenHeader) {
  // The mode comes from the feed, else from the setting, else it is "header". "header" prefers
  // image_header and any other word prefers image_url, and each falls back to the other image when
  // its own is missing. So "first" with only a header image shows header.png.
  const struct {
    const char* name;
    std::optional<std::string> feed_mode;
    std::optional<std::string> setting;
    bool has_first, has_header;
    std::optional<std::string> shown;
  } cases[] = {
      {"default is header", {}, {}, true, true, "header.png"},
      {"setting first", {}, "first", true, true, "first.png"},
      {"feed overrides setting", "header", "first", true, true, "header.png"},
      {"any other mode is first", "odd", {}, true, true, "first.png"},
      {"header falls back to first", {}, {}, true, false, "first.png"},
      {"first falls back to header", "first", {}, false, true, "header.png"},
      {"no image", {}, {}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the feed with its article and the setting of the previous case, so that a case
    // without a setting really has none.
    sql("DELETE FROM feeds");
    sql("DELETE FROM settings");
    const std::int64_t feed = add_feed("https://a.example/feed");
    sql("UPDATE feeds SET image_preview = ?", c.feed_mode);
    // An absent setting is tested by an absent row, which is what lets the default come into
    // effect.
    if (c.setting) sql("INSERT INTO settings (key, value) VALUES ('image_preview', ?)", *c.setting);
    NewArticle e = entry("g");
    e.image_url = c.has_first ? std::optional<std::string>("first.png") : std::nullopt;
    e.image_header = c.has_header ? std::optional<std::string>("header.png") : std::nullopt;
    ASSERT_TRUE(articles::upsert_fetched(pool(), feed, std::span(&e, 1)).ok());
    auto rows = articles::list_articles(pool(), {}, 10, 0);
    ASSERT_TRUE(rows.ok() && rows->size() == 1u);
    EXPECT_EQ(rows->front().image_url, c.shown);
  }
}

// Query plans on the real schema: the scoped statements must reach articles through an index, not
// by reading the whole table.
TEST_F(ArticlesTest, ScopedStatementsUseIndexes) {
  // Joins the plan's lines into one text, so that a check can search the whole plan and print it
  // when it fails.
  auto plan = [&](std::string_view text) {
    auto rows = store::pool::query_all(pool(), "EXPLAIN QUERY PLAN " + std::string(text),
                                       db::column<std::string>("detail"));
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::string joined;
    for (const auto& r : rows.value_or({})) joined += r + "\n";
    return joined;
  };
  const std::string scope_plan = plan(articles::detail::kScopeUnreadSql);
  EXPECT_NE(scope_plan.find("SEARCH a USING INDEX"), std::string::npos) << scope_plan;
  // The count reads the unread entries of the index alone, in one walk; the mark walks the
  // unread rows in id order and looks each feed up once.
  for (const std::string_view count :
       {articles::detail::kCountScopeUnreadSql, articles::detail::kCountFeedsUnreadSql}) {
    const std::string count_plan = plan(count);
    EXPECT_NE(count_plan.find("SCAN a USING COVERING INDEX idx_articles_unread_scope"),
              std::string::npos)
        << count_plan;
    // A temporary tree would mean that SQLite collects and sorts the entries before counting,
    // which the order of the index makes needless.
    EXPECT_EQ(count_plan.find("TEMP B-TREE"), std::string::npos) << count_plan;
  }
  const std::string mark_plan = plan(articles::detail::kMarkScopeReadSql);
  EXPECT_NE(mark_plan.find("SEARCH a USING INDEX idx_articles_read (read=?)"), std::string::npos)
      << mark_plan;
  ArticleScope one_feed;
  one_feed.feed_id = 1;
  // The statement depends on the scope, so the plan is taken from the function that picks it and
  // not from a copy in the test.
  const std::string feed_plan = plan(articles::detail::list_sql_for(one_feed));
  EXPECT_NE(feed_plan.find("SEARCH a USING INDEX idx_articles_list_feed"), std::string::npos)
      << feed_plan;
  EXPECT_EQ(feed_plan.find("SCAN a"), std::string::npos) << feed_plan;
  // The plain-order pages walk an index in list order: no sort of the scope's articles.
  const struct {
    const char* name;
    bool ArticleScope::*flag;
    const char* index;
  } walks[] = {
      {"all", nullptr, "idx_articles_search_title"},
      {"unread", &ArticleScope::unread, "idx_articles_list_unread"},
      {"starred", &ArticleScope::starred, "idx_articles_list_starred"},
      {"recent", &ArticleScope::recent, "idx_articles_list_recent"},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(w.name);
    ArticleScope scope;
    if (w.flag) scope.*w.flag = true;
    const std::string p = plan(articles::detail::list_sql_for(scope));
    // The first and the last occurrence are equal when the text occurs once or not at all, so this
    // allows one temporary tree and refuses a second.
    EXPECT_NE(p.find(w.index), std::string::npos) << p;
    // Only the outer re-sort of the page's own rows may use a temporary tree.
    EXPECT_EQ(p.find("USE TEMP B-TREE"), p.rfind("USE TEMP B-TREE")) << p;
  }
  const std::string get_plan = plan(
      "SELECT a.*, f.title AS feed_title FROM articles a JOIN feeds f ON "
      "f.id = a.feed_id"
      " WHERE a.id = ?");
  EXPECT_EQ(get_plan.find("SCAN"), std::string::npos) << get_plan;
}

}  // namespace

namespace {

// JSON forms, each built from real rows: one with every column set, one with every
// optional column NULL.
class ArticleJsonTest : public ArticlesTest {
 protected:
  void SetUp() override {
    // Fixed ids and times make the JSON below exact. The quotes in the feed's title and the
    // backslash, tab and control character in the article's title test escaping, and starred = 2
    // tests that any value but 0 reads as true.
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES (3, 'u', '科技 \"新闻\"', 1)");
    sql("INSERT INTO articles (id, feed_id, guid, link, title, author, published_at,"
        " content_html, content_text, summary, read, starred, created_at, pinned, ai_tag,"
        " image_url, last_read_at, fulltext_fetched, image_header) VALUES"
        " (7, 3, 'g7', 'https://e.org/7', 'A\\b\tc\x01', 'Ann', 1700000000, '<p>x</p>', 'x',"
        " 'sum', 1, 2, 1700000100, 1, 'tech', 'https://e.org/i.png', 1700000200, 1, 'h.png'),"
        " (8, 3, 'g8', '', '', '', NULL, '', '', '', 0, 0, 5, 0, NULL, NULL, NULL, 0, NULL)");
  }
};

TEST_F(ArticleJsonTest, ArticleAndDetailGoldens) {
  store::ArticleDetail detail;
  // Fills the article part of the detail from the stored row; only sanitized_html is added by
  // hand. The tag, the pin and the header image of article 7 are set in the row but do not belong
  // to this form.
  static_cast<store::Article&>(detail) = get(7);
  detail.sanitized_html = "<p>x</p>";
  EXPECT_EQ(json::to_json(detail),
            R"({"id":7,"feed_id":3,"guid":"g7","link":"https://e.org/7","title":"A\\b\tc\u0001",)"
            R"("author":"Ann","published_at":1700000000,"content_html":"<p>x</p>",)"
            R"("content_text":"x","summary":"sum","read":true,"starred":true,)"
            R"("created_at":1700000100,"feed_title":"科技 \"新闻\"",)"
            R"("image_url":"https://e.org/i.png","last_read_at":1700000200,)"
            R"("fulltext_fetched":true,"sanitized_html":"<p>x</p>"})");
  // Optional values that are missing are written as null and not left out, so a client can rely on
  // each key being there.
  EXPECT_EQ(json::to_json(get(8)),
            R"({"id":8,"feed_id":3,"guid":"g8","link":"","title":"","author":"",)"
            R"("published_at":null,"content_html":"","content_text":"","summary":"",)"
            R"("read":false,"starred":false,"created_at":5,"feed_title":"科技 \"新闻\"",)"
            R"("image_url":null,"last_read_at":null,"fulltext_fetched":false})");
}

TEST_F(ArticleJsonTest, ListItemAndSearchHitGoldens) {
  ArticleScope by_id;
  by_id.feed_id = 3;
  auto list = articles::list_articles(pool(), by_id, 10, 0);
  ASSERT_TRUE(list.ok()) << list.error().text();
  // The list shows h.png where the full article has i.png, because without a setting the list
  // prefers the header image. This form also carries the pin, which the article form does not.
  EXPECT_EQ(json::to_json(*list),
            R"([{"id":7,"feed_id":3,"feed_title":"科技 \"新闻\"","title":"A\\b\tc\u0001",)"
            R"("author":"Ann","published_at":1700000000,"read":true,"starred":true,)"
            R"("pinned":true,"summary":"sum","image_url":"h.png","last_read_at":1700000200},)"
            R"({"id":8,"feed_id":3,"feed_title":"科技 \"新闻\"","title":"","author":"",)"
            R"("published_at":null,"read":false,"starred":false,"pinned":false,"summary":"",)"
            R"("image_url":null,"last_read_at":null}])");

  // Uses a fixed snippet in place of a real search, so the test covers the decoder and the JSON
  // form without depending on the index. The image is the plain column, hence i.png again.
  auto hits = store::pool::query_all(
      pool(),
      "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at,"
      " a.read, a.starred, '…<mark>x</mark>…' AS snippet, a.image_url"
      " FROM articles a JOIN feeds f ON f.id = a.feed_id ORDER BY a.id",
      articles::decode_article_search_item);
  ASSERT_TRUE(hits.ok()) << hits.error().text();
  EXPECT_EQ(json::to_json(*hits),
            R"([{"id":7,"feed_id":3,"feed_title":"科技 \"新闻\"","title":"A\\b\tc\u0001",)"
            R"("author":"Ann","published_at":1700000000,"read":true,"starred":true,)"
            R"("snippet":"…<mark>x</mark>…","image_url":"https://e.org/i.png"},)"
            R"({"id":8,"feed_id":3,"feed_title":"科技 \"新闻\"","title":"","author":"",)"
            R"("published_at":null,"read":false,"starred":false,)"
            R"("snippet":"…<mark>x</mark>…","image_url":null}])");
}

TEST(ArticleScopeArgTest, ReadsTheScopeArgumentByTheRecordRules) {
  // Parses a payload and reads its "scope" argument as a command named list_articles would, so the
  // replies below carry that command's name.
  const auto read = [](std::string_view payload_text) {
    auto value = json::reader::parse(payload_text);
    EXPECT_TRUE(value.ok()) << payload_text;
    const json::args::Payload payload(std::move(value).value());
    return json::args::required<ArticleScope>(payload, "list_articles", "scope");
  };
  ArticleScope feed5;
  feed5.feed_id = 5;
  // Filled by position, in the order in which the members are declared: account, local only, feed,
  // folder, tag, unread, starred, recent, since, ascending. The array form of the argument uses
  // the same order, so moving a member changes what such an array means.
  ArticleScope full{3, true, 4, 6, "t", true, true, true, 100, true};
  ArticleScope local_only;
  local_only.local_only = true;
  // Null is accepted for the optional members and means unset. In the array form, members that are
  // missing at the end keep their defaults, so [null,true] sets only local_only.
  const struct {
    const char* payload;
    ArticleScope scope;
  } accepted[] = {
      {R"({"scope":{}})", {}},
      {R"({"scope":{"feed_id":5}})", feed5},
      {R"({"scope":{"feed_id":null,"tag":null,"since":null}})", {}},
      {R"({"scope":{"feedId":5,"other":[1,{"x":null}]}})", {}},  // unknown members skipped
      {R"({"scope":{"account_id":3,"local_only":true,"feed_id":4,"folder_id":6,"tag":"t",)"
       R"("unread":true,"starred":true,"recent":true,"since":100,"sort_asc":true}})",
       full},
      {R"({"scope":[null,true]})", local_only},
      {R"({"scope":[3,true,4,6,"t",true,true,true,100,true]})", full},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.payload);
    auto scope = read(c.payload);
    ASSERT_TRUE(scope.ok()) << scope.reply();
    EXPECT_EQ(scope.value(), c.scope);
  }

  const std::string prefix = "invalid args `scope` for command `list_articles`: ";
  // The flags are not optional, so null is refused for them. Values are not converted either: 1 is
  // no boolean, "123" and 4.0 are no integers. An array with more than the ten members is refused
  // instead of being cut.
  const struct {
    const char* payload;
    std::string reason;
  } refused[] = {
      {R"({"scope":{"unread":null}})", "invalid type: null, expected a boolean"},
      {R"({"scope":{"starred":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"scope":{"since":"123"}})", "invalid type: string \"123\", expected i64"},
      {R"({"scope":{"feed_id":4.0}})", "invalid type: floating point `4.0`, expected i64"},
      {R"({"scope":{"tag":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"scope":"all"})", "invalid type: string \"all\", expected struct ArticleScope"},
      {R"({"scope":null})", "invalid type: null, expected struct ArticleScope"},
      {R"({"scope":[1,false,2,3,"t",false,false,false,5,false,9]})",
       "invalid length 11, expected fewer elements in array"},
      {R"({})", "command list_articles missing required key scope"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.payload);
    auto scope = read(c.payload);
    ASSERT_FALSE(scope.ok());
    // The whole reply is compared, so the wording is part of what callers may depend on.
    EXPECT_EQ(scope.reply(), prefix + c.reason);
  }
}

// Many small refreshes make the full-text index flush and merge its segments; every article must
// be found at once, and still after the merges.
TEST_F(ArticlesTest, SearchFindsEveryUpsertedArticleRightAfterEachBatch) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  // New rows are normally not in the index until catch_up has run, so each search does that first.
  // The quotes make the term a phrase, so that "shared words" must occur as it stands.
  auto search = [&](const std::string& term) {
    EXPECT_TRUE(store::search_index::catch_up(pool()).ok());
    auto ids = store::pool::query_all(pool(),
                                      "SELECT rowid FROM articles_fts WHERE articles_fts MATCH ?"
                                      " ORDER BY rowid",
                                      db::column<std::int64_t>("rowid"), "\"" + term + "\"");
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? *ids : std::vector<std::int64_t>{};
  };
  // Unique and of one width, so that no marker contains another.
  auto marker = [](int n) { return "zq" + std::to_string(100000 + n) + "x"; };
  // Forty batches make 400 articles, with n from 0 to 399. The markers run from zq100000x to
  // zq100399x.
  constexpr int kBatches = 40, kPerBatch = 10;
  std::vector<std::int64_t> stored;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<NewArticle> batch;
    for (int k = 0; k < kPerBatch; ++k) {
      const int n = b * kPerBatch + k;
      NewArticle e = entry("g" + std::to_string(n));
      // The title has an extra "t" before the marker, so a search for that form can only match the
      // title, while the content has the marker after a space.
      e.title = "Title t" + marker(n);
      e.content_text = "body " + marker(n) + " shared words of every article";
      batch.push_back(std::move(e));
    }
    auto ids = articles::upsert_fetched(pool(), feed, batch);
    ASSERT_TRUE(ids.ok()) << ids.error().text();
    ASSERT_EQ(ids->size(), static_cast<std::size_t>(kPerBatch));
    for (int k = 0; k < kPerBatch; ++k) {
      // Exactly one id is expected, so an article that is missing and one that is found too often
      // both fail.
      EXPECT_EQ(search(marker(b * kPerBatch + k)), std::vector<std::int64_t>{(*ids)[k]});
    }
    stored.insert(stored.end(), ids->begin(), ids->end());
  }
  // Asks again for the articles of all batches, the early ones included, after the later batches
  // have changed the index many times.
  for (std::size_t n = 0; n < stored.size(); ++n) {
    EXPECT_EQ(search("t" + marker(static_cast<int>(n))), std::vector<std::int64_t>{stored[n]});
  }
  EXPECT_EQ(search("shared words").size(), stored.size());
  // FTS5 takes this insert as a command and not as a row. With rank 1 it also compares the index
  // with the content it was built from, and the statement fails if they disagree.
  EXPECT_TRUE(store::pool::execute(pool(),
                                   "INSERT INTO articles_fts (articles_fts, rank) VALUES"
                                   " ('integrity-check', 1)")
                  .ok());
}

// A fetched batch is stored with the triggers off only where none would act: a watermark above
// the stored ids (the insert trigger indexes such rows at once) or another trigger on articles
// keeps them on.
TEST_F(ArticlesTest, UpsertLeavesOutOnlyTriggersThatWouldNotAct) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  // Only the first article of the pair gets the marker text, so a search for it gives 1 when the
  // pair is indexed and 0 when it is not.
  const auto store_two = [&](const std::string& prefix) {
    std::vector<NewArticle> batch{entry(prefix + "1"), entry(prefix + "2")};
    batch[0].content_text = prefix + " marker text";
    auto ids = articles::upsert_fetched(pool(), feed, batch);
    EXPECT_TRUE(ids.ok() && ids->size() == 2u) << (ids.ok() ? "" : ids.error().text());
  };
  const auto indexed = [&](const std::string& prefix) {
    return value<std::int64_t>("SELECT count(*) FROM articles_fts WHERE articles_fts MATCH ?",
                               "\"" + prefix + " marker\"");
  };
  store_two("plain");
  // Both rows lie above the watermark, which means they are stored but still to be indexed.
  // catch_up then takes them in before the next step.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM articles WHERE id > CAST((SELECT value FROM"
                                " settings WHERE key = 'fts_indexed_through') AS INTEGER)"),
            2);
  ASSERT_TRUE(store::search_index::catch_up(pool()).ok());

  // Puts the watermark far above the ids in use. catch_up would regard the new rows as done, so
  // the insert trigger has to index them at once, and the search below runs without a catch_up to
  // prove it.
  sql("UPDATE settings SET value = '1000' WHERE key = 'fts_indexed_through'");
  store_two("high");
  EXPECT_EQ(indexed("high"), 1) << "rows at or below the watermark are indexed as they come";
  // Moves the watermark back to the newest article, so that the rows of the next step lie above it
  // again and only the new trigger is a reason to keep triggers on.
  sql("UPDATE settings SET value = CAST((SELECT max(id) FROM articles) AS TEXT)"
      " WHERE key = 'fts_indexed_through'");

  sql("CREATE TABLE inserted_log (guid TEXT)");
  // A trigger the store knows nothing about. If the batch were stored with triggers off, the log
  // would stay empty.
  sql("CREATE TRIGGER log_insert AFTER INSERT ON articles BEGIN"
      " INSERT INTO inserted_log VALUES (new.guid); END");
  store_two("logged");
  EXPECT_EQ(value<std::string>("SELECT group_concat(guid) FROM inserted_log"), "logged1,logged2");
  // Keeping the triggers on does not change when a row is indexed: these rows are above the
  // watermark and still wait for catch_up.
  EXPECT_EQ(indexed("logged"), 0);
}

// Most refreshes bring nothing new; they must not queue behind other writers to find that out.
TEST_F(ArticlesTest, RefetchingOnlyKnownEntriesTakesNoWriteLock) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  ASSERT_TRUE(articles::upsert_fetched(pool(), feed, std::vector{entry("a"), entry("b")}).ok());
  auto writer = db::Connection::open((dir_ / "velthorn.db").string());
  ASSERT_TRUE(writer.ok());
  // A second connection takes the write lock and keeps it during the call below. An upsert that
  // wanted the lock would wait for its time-out and fail, while reading is still possible.
  ASSERT_TRUE(writer->exec_script("BEGIN IMMEDIATE").ok());
  auto again = articles::upsert_fetched(pool(), feed, std::vector{entry("b"), entry("a")});
  // The lock is given back before the result is checked, so a failed check does not leave the test
  // with the lock held.
  ASSERT_TRUE(writer->exec_script("COMMIT").ok());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->empty());
}

// A flag change on a connection that has not used the search index yet: preparing its statement
// reads the index's config, so a plain BEGIN would already hold a read snapshot when the write
// lock is wanted, and fail at once with "database is locked" instead of waiting its turn.
TEST_F(ArticlesTest, FlagChangesWaitForAnotherWriterInsteadOfFailing) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  const std::int64_t id = articles::upsert_fetched(pool(), feed, std::vector{entry("a")})->at(0);
  // Closes the pool that stored the article, because its connection has used the search index
  // already. Each case below opens a store of its own.
  pool_->close();
  pool_.reset();
  struct Case {
    const char* name;
    std::function<Result<void>(const store::Pool&)> change;
  } cases[] = {
      {"set_read", [&](const store::Pool& p) { return articles::set_read(p, id, true); }},
      {"set_starred", [&](const store::Pool& p) { return articles::set_starred(p, id, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = store::open(dir_ / "velthorn.db");  // its connection has not touched the index
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    // The lock is held by a connection outside the store's pool, so that the change has to wait
    // for it as for another process.
    auto writer = db::Connection::open((dir_ / "velthorn.db").string());
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->exec_script("BEGIN IMMEDIATE").ok());

    std::atomic<bool> done = false;
    // Written by the thread and read only after join, so it needs no lock; done is atomic because
    // the loop below reads it while the thread is running.
    Result<void> changed = error::ok();
    std::thread command([&] {
      changed = c.change(*fresh);
      done = true;
    });
    // While the lock is held the change may only wait; give it a while to fail wrongly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(done) << "returned while another connection held the write lock";
    // Ends the other writer's transaction, and the waiting change can now take the lock. It has to
    // succeed then, which shows that it was waiting and had not already failed.
    ASSERT_TRUE(writer->exec_script("COMMIT").ok());
    command.join();
    EXPECT_TRUE(changed.ok()) << changed.error().text();
    // Closed in each round, so the next case starts again with a connection that has not touched
    // the index.
    fresh->close();
  }
}

}  // namespace

}  // namespace core_store_articles_test
