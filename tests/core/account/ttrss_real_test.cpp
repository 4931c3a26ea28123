// Sync against a real Tiny Tiny RSS (Debian's tt-rss on PHP and a throw-away
// PostgreSQL), started per test by tests/helpers/ttrss_server.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/account/sync.h"
#include "core/json/value.h"
#include "core/store/accounts.h"
#include "tests/core/store/open_store.h"
#include "tests/support/paths.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the helper
// sees the same environment as the test.
extern char** environ;

namespace core_account_ttrss_real_test {

namespace {

// The helper process: its stdin is held open for as long as the server should
// live; its stdout brings "FEED2 url", then "READY url" or "SKIP reason".
class TtrssServer {
 public:
  // Blocks until the helper prints SKIP or READY, closes its output, or the deadline passes. There
  // is no error return. The outcome is in the strings, and if both skip_ and base_ stay empty the
  // start failed, which SetUp reports.
  TtrssServer() {
    const std::string script = testing_support::fixtures_dir() + "/../helpers/ttrss_server.py";
    if (::access("/usr/bin/python3", X_OK) != 0) {
      skip_ = "python3 is not installed";
      return;
    }
    int in[2], out[2];
    // Close-on-exec keeps our ends out of the child. If the helper inherited in[1], closing stdin_
    // here would not give it EOF, and the destructor would wait forever.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child copies without the close-on-exec flag, so these two pipe ends survive
    // the exec. Its stderr is left alone and goes to the test's own.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    nullptr};
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    // The child's two ends are closed here once it has its copies. With out[1] still open in this
    // process, read() would not report EOF after the helper died, and the loop would sit until the
    // deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Stored before rc is looked at, so that the destructor closes both descriptors after a failed
    // spawn too.
    stdin_ = in[1];
    stdout_ = out[0];
    // posix_spawn returns the error number, and after a failure the pid is unspecified. Resetting
    // it to -1 keeps the destructor from waiting for some other process.
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // A cold start (initdb, schema, one feed update) takes seconds; the
    // deadline is for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string buffer;
    while (std::chrono::steady_clock::now() < deadline) {
      // Worked out again on each round, so the 120 seconds cover the whole start and do not begin
      // anew with each line.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[512];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      // Zero is EOF: the helper ended without saying READY or SKIP.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t eol;
      // A read can end in the middle of a line or bring several. From "FEED2 u\nREA" the loop
      // takes one line and leaves "REA" for the next chunk.
      while ((eol = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, eol);
        buffer.erase(0, eol + 1);
        if (line.starts_with("FEED2 ")) feed2_ = line.substr(6);
        if (line.starts_with("SKIP ")) skip_ = line.substr(5);
        if (line.starts_with("READY ")) base_ = line.substr(6);
        // The first SKIP or READY ends the wait and later output is not read, so FEED2 has to come
        // before READY.
        if (!skip_.empty() || !base_.empty()) return;
      }
    }
  }
  ~TtrssServer() {
    // This must come before waitpid: the helper runs as long as its stdin is open, so waiting
    // first would deadlock.
    if (stdin_ >= 0) ::close(stdin_);  // the helper stops everything on EOF
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would close the same descriptors and wait for the same process a second time.
  TtrssServer(const TtrssServer&) = delete;
  TtrssServer& operator=(const TtrssServer&) = delete;

  const std::string& skip() const { return skip_; }
  const std::string& base() const { return base_; }
  const std::string& feed2() const { return feed2_; }

 private:
  // -1 means not held. The destructor tests each of the three, so it works after any early return
  // of the constructor.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string skip_, base_, feed2_;
};

// Builds a JSON object with its members in the order given. Duplicate keys are not checked here.
json::Value object(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value::Object out;
  for (const auto& [key, value] : members) out.push_back({key, value});
  return json::Value::object(std::move(out));
}

class TtrssRealTest : public testing_support::OpenStore {
 protected:
  void SetUp() override {
    // Tested before base_, which is also empty after a SKIP. The other order would turn a machine
    // without the needed programs into a failure.
    if (!server_.skip().empty()) GTEST_SKIP() << server_.skip();
    ASSERT_FALSE(server_.base().empty()) << "the tt-rss helper did not start (see its stderr)";
    // The row holds the sealed password, and sync() passes the same sealer along with the account
    // id.
    const std::string sealed = sealer().seal("password").value();
    id_ = value<std::int64_t>(
        "INSERT INTO accounts(kind,name,endpoint,username,credential,created_at) "
        "VALUES('ttrss','tt',?,'admin',?,1) RETURNING id",
        server_.base(), sealed);
  }
  account::SyncReport sync() {
    auto report = account::sync_remote_account(pool(), sealer(), id_);
    // ASSERT macros need a void function, so a failure is recorded here and the caller goes on
    // with a default report.
    EXPECT_TRUE(report.ok()) << report.error().text();
    return report.ok() ? *report : account::SyncReport{};
  }
  // A call of our own on a fresh session: what the server itself holds.
  json::Value ask(json::Value params) {
    // Logs in directly and not through the account row, so the answer does not depend on the local
    // database. A failure returns a default Value, which the callers catch with is_array().
    auto session =
        account::login({account::Kind::Ttrss, "tt", server_.base(), "admin", "password"});
    EXPECT_TRUE(session.ok()) << session.error().text();
    if (!session.ok()) return json::Value();
    auto content = account::ttrss::request(*session, std::move(params));
    EXPECT_TRUE(content.ok()) << content.error().text();
    return content.ok() ? *content : json::Value();
  }
  std::int64_t count(std::string_view sql_text) { return value<std::int64_t>(sql_text); }

  TtrssServer server_;
  std::int64_t id_ = 0;
};

TEST_F(TtrssRealTest, SyncBringsCategoriesFeedsAndHeadlinesAndUploadsAMarkRead) {
  auto session = account::login({account::Kind::Ttrss, "tt", server_.base(), "admin", "password"});
  ASSERT_TRUE(session.ok()) << session.error().text();
  EXPECT_FALSE(session->token.empty());
  auto wrong = account::login({account::Kind::Ttrss, "tt", server_.base(), "admin", "nope"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), error::Kind::Account);

  const account::SyncReport report = sync();
  EXPECT_EQ(report.feeds, 1u);
  EXPECT_EQ(report.articles, 3u);
  // The join through folder_id shows both that the category became a folder and that the feed was
  // put into it.
  EXPECT_EQ(value<std::string>("SELECT f.name FROM folders f JOIN feeds d ON d.folder_id=f.id "
                               "WHERE d.title='Local One'"),
            "News");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_feeds"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles a JOIN account_feeds m ON m.feed_id=a.feed_id "
                  "WHERE a.read=0 AND a.content_html LIKE '%Body % of Local One%'"),
            3);
  EXPECT_EQ(value<std::string>("SELECT sync_cursor FROM accounts"), "");

  // Mark two read locally; the next pass uploads both in one comma list and
  // the server has them read.
  const auto remote_of = [this](const char* title) {
    // The server assigns the ids, so the test finds them by title through the mapping table.
    return value<std::string>(
        "SELECT m.remote_id FROM account_articles m JOIN articles a ON a.id=m.article_id "
        "WHERE a.title=?",
        std::string(title));
  };
  const std::string remote = remote_of("Local One item 2");
  const std::string other = remote_of("Local One item 3");
  ASSERT_FALSE(remote.empty());
  ASSERT_FALSE(other.empty());
  {
    auto tx = pool().begin();
    ASSERT_TRUE(tx.ok());
    // The queue takes local article ids, so the remote ids are mapped back first.
    const std::int64_t ids[] = {
        value<std::int64_t>("SELECT article_id FROM account_articles WHERE remote_id=?", remote),
        value<std::int64_t>("SELECT article_id FROM account_articles WHERE remote_id=?", other)};
    ASSERT_TRUE(store::accounts::queue_pending_state(**tx, ids, "read", true).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // Queueing and the local flag are separate writes. The flag is set by hand so that the last
  // check can tell whether the download overwrote it.
  sql("UPDATE articles SET read=1 WHERE title IN ('Local One item 2','Local One item 3')");
  EXPECT_EQ(sync().uploaded, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_pending_states"), 0);

  const json::Value headlines = ask(object({{"op", json::Value::string("getHeadlines")},
                                            {"feed_id", json::Value::integer(-4)},
                                            {"view_mode", json::Value::string("all_articles")}}));
  ASSERT_TRUE(headlines.is_array());
  int unread = 0, seen = 0;
  for (const json::Value& h : headlines.as_array()) {
    ++seen;
    // A headline without the field counts as read. The check for exactly one unread below keeps
    // such a reply from passing.
    const bool is_unread = h.find("unread") != nullptr && h.find("unread")->as_bool();
    unread += is_unread ? 1 : 0;
    if (account::json_text(h, "id") == remote || account::json_text(h, "id") == other) {
      EXPECT_FALSE(is_unread);
    }
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(unread, 1);
  // The server's state comes back down and the local marks stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles WHERE read=1"), 2);
}

TEST_F(TtrssRealTest, SubscribeBringsTheFeedInAndUnsubscribeRemovesItOnBothSides) {
  ASSERT_FALSE(server_.feed2().empty());
  // One feed is the baseline: the second one exists on the server side only as an address that
  // nobody has subscribed to yet.
  ASSERT_EQ(sync().feeds, 1u);

  auto subscribed = account::subscribe_remote(pool(), sealer(), id_, server_.feed2());
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().text();
  // Subscribing again is "already subscribed" on this server, which is fine.
  ASSERT_TRUE(account::subscribe_remote(pool(), sealer(), id_, server_.feed2()).ok());
  // It is the server that fetches the address, so the refusal comes from there. The expected text
  // says that the server could not download its content.
  auto refused = account::subscribe_remote(pool(), sealer(), id_, "http://127.0.0.1:1/none.xml");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("服务器下载不到这个地址的内容"), std::string::npos)
      << refused.error().text();

  EXPECT_EQ(sync().feeds, 2u);
  // The local id exists only after the sync above has brought the feed in, and unsubscribe_feed
  // needs that id.
  const auto local = value<std::int64_t>(
      "SELECT m.feed_id FROM account_feeds m WHERE m.remote_url=?", server_.feed2());
  ASSERT_GT(local, 0);

  ASSERT_TRUE(account::unsubscribe_feed(pool(), sealer(), id_, local).ok());
  // Checked before another sync, so the local removal is the work of unsubscribe_feed itself. The
  // last sync then shows that the feed does not come back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM account_feeds"), 1);
  const json::Value feeds =
      ask(object({{"op", json::Value::string("getFeeds")}, {"cat_id", json::Value::integer(-3)}}));
  ASSERT_TRUE(feeds.is_array());
  ASSERT_EQ(feeds.as_array().size(), 1u);
  EXPECT_EQ(account::json_text(feeds.as_array()[0], "title"), "Local One");
  EXPECT_EQ(sync().feeds, 1u);
}

}  // namespace

}  // namespace core_account_ttrss_real_test
