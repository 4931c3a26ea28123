/*
 * Checks the account store on a real database: how account rows are read, how credentials are
 * sealed, and how read and starred changes wait in a queue until a sync uploads them. The
 * fixture's clock follows now_, so the queue times the tests expect are exact numbers. Rows are
 * mostly prepared with plain SQL, then read or changed through the store's functions. The last
 * part replays local edits mixed with the steps of one sync pass: a pass works on the snapshot it
 * took of the queue, a small model plays the server, and a final undisturbed pass must bring both
 * sides together.
 */
#include "core/store/accounts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/secret/secret.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "tests/core/store/open_store.h"
#include "tests/support/temp_dir.h"

namespace core_store_accounts_test {

namespace {

namespace accounts = store::accounts;
namespace db = store::db;
using accounts::Account;
using accounts::PendingState;

class AccountStoreTest : public testing_support::OpenStore {
 protected:
  // The clock callback answers in nanoseconds while now_ counts seconds, so 1'000 is reported as
  // 1'000'000'000'000. It reads now_ at each call, so a test moves time just by assigning now_.
  void SetUp() override {
    util::test_only_set_clock([this] { return now_ * 1'000'000'000; });
  }
  // The callback holds a pointer to this fixture, so it has to go before the fixture does; a later
  // question for the time would otherwise read a destroyed object.
  void TearDown() override { util::test_only_set_clock(nullptr); }

  // Runs an INSERT with RETURNING as a query, so the new id comes from the same statement. On
  // failure the test is marked failed but goes on with id 0. The streamed error text is evaluated
  // only when the check fails, so error() is not asked of a good result.
  std::int64_t insert(std::string_view sql_returning_id, const auto&... binds) {
    auto id = store::pool::query_value<std::int64_t>(pool(), sql_returning_id, binds...);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.value_or(0);
  }

  // GetDecodesEveryColumnAndMissingIdIsNothing compares against this kind, endpoint and created_at
  // of 7, so a change here must be made there too. Columns not named here keep the defaults of the
  // schema.
  std::int64_t add_account(std::string_view name) {
    return insert(
        "INSERT INTO accounts(kind,name,endpoint,created_at) "
        "VALUES('miniflux',?,'https://rss.test',7)"
        " RETURNING id",
        name);
  }
  // An article of a feed of `account_id`, mapped to `remote_id` when one is given.
  std::int64_t add_article(std::optional<std::int64_t> account_id,
                           std::optional<std::string> remote_id = std::nullopt) {
    ++serial_;
    std::int64_t feed =
        insert("INSERT INTO feeds(url,created_at,account_id) VALUES(?,0,?) RETURNING id",
               "https://feed.test/" + std::to_string(serial_), account_id);
    std::int64_t article =
        insert("INSERT INTO articles(feed_id,guid,created_at) VALUES(?,?,0) RETURNING id", feed,
               "g" + std::to_string(serial_));
    // A remote id may be given only together with an account, because *account_id is read here
    // without a check.
    if (remote_id) {
      auto conn = pool().acquire();
      EXPECT_TRUE(accounts::map_remote_item(**conn, *account_id, *remote_id, article).ok());
    }
    return article;
  }

  // The queue function works inside the caller's transaction. If it fails, TRY returns before the
  // commit and the dropped transaction leaves nothing behind. The time of the queued state comes
  // from now_.
  Result<void> queue(std::vector<std::int64_t> ids, std::string_view field, bool value) {
    auto tx = TRY(pool().begin(db::TxMode::Immediate));
    TRY(accounts::queue_pending_state(*tx, ids, field, value));
    return tx.commit();
  }
  // A failed read returns an empty list, but it has already marked the test as failed, so a test
  // that expects no states cannot pass because of it.
  std::vector<PendingState> pending(std::int64_t account_id) {
    auto states = accounts::list_pending_states(pool(), account_id);
    EXPECT_TRUE(states.ok()) << states.error().text();
    return states.value_or({});
  }
  // Reads the column itself without unsealing it, which is the only way here to see what lies on
  // disk; accounts::get would hand back the clear text.
  std::string raw_credential(std::int64_t id) {
    return store::pool::query_value<std::string>(pool(),
                                                 "SELECT credential FROM accounts WHERE id=?", id)
        .value_or("?");
  }

  std::int64_t now_ = 1'000;
  int serial_ = 0;
};

// Joins name and id, as in "same#2", so that two accounts with one name stay apart and a failed
// comparison prints readable text.
std::vector<std::string> names(const std::vector<Account>& list) {
  std::vector<std::string> out;
  for (const Account& a : list) out.push_back(a.name + "#" + std::to_string(a.id));
  return out;
}

// The rows go in out of order on purpose. By plain byte order "Beta" would precede "alpha", since
// capitals come first in ASCII, so alpha in front proves that case is ignored. The two accounts
// called "same" can be told apart only by id.
TEST_F(AccountStoreTest, ListOrdersByNameIgnoringAsciiCaseThenById) {
  std::int64_t gamma = add_account("gamma");
  std::int64_t same1 = add_account("same");
  std::int64_t beta = add_account("Beta");
  std::int64_t same2 = add_account("same");
  std::int64_t alpha = add_account("alpha");
  auto list = accounts::list(pool(), sealer());
  ASSERT_TRUE(list.ok()) << list.error().text();
  auto tag = [](std::string n, std::int64_t id) { return n + "#" + std::to_string(id); };
  EXPECT_EQ(names(*list),
            (std::vector<std::string>{tag("alpha", alpha), tag("Beta", beta), tag("gamma", gamma),
                                      tag("same", same1), tag("same", same2)}));
}

// One row has every column filled and the other only what add_account sets, so both the decoding
// of values and the reading of absent ones are covered.
TEST_F(AccountStoreTest, GetDecodesEveryColumnAndMissingIdIsNothing) {
  std::int64_t bare = add_account("bare");
  std::int64_t full = insert(
      "INSERT INTO accounts(kind,name,endpoint,username,credential,last_synced_at,last_error,"
      "created_at) VALUES('fever','Full','https://f.test','ann','legacy-pass',55,'Sync failed',9)"
      " RETURNING id");
  ASSERT_TRUE(accounts::set_sync_cursor(pool(), full, "page=3&c=é").ok());
  // Setting the cursor of an id that does not exist succeeds and creates nothing: the later get of
  // 999 finds no row and the list still holds two.
  ASSERT_TRUE(accounts::set_sync_cursor(pool(), 999, "ignored").ok());

  auto got = accounts::get(pool(), sealer(), full);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // A credential stored in the clear by an older version reads back unchanged.
  EXPECT_EQ(*got, (Account{full, "fever", "Full", "https://f.test", "ann", "legacy-pass", 55,
                           "Sync failed", 9, "page=3&c=é"}));
  auto plain = accounts::get(pool(), sealer(), bare);
  ASSERT_TRUE(plain.ok() && plain->has_value());
  // Text columns that were never written read as "", while the sync time and the last error read
  // as nullopt.
  EXPECT_EQ(**plain, (Account{bare, "miniflux", "bare", "https://rss.test", "", "", std::nullopt,
                              std::nullopt, 7, ""}));
  // A missing id is a good result holding an empty optional, so callers have to test both levels:
  // ok() for the database and has_value() for the row.
  auto missing = accounts::get(pool(), sealer(), 999);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(accounts::list(pool(), sealer())->size(), 2u);
}

// The intact account stored first shows that a bad row does not shorten the list quietly; the call
// fails as a whole.
TEST_F(AccountStoreTest, UndecodableRowFailsTheWholeList) {
  add_account("fine");
  std::int64_t bad = add_account("bad");
  // Each statement stores something its column cannot be decoded from: a fraction where an integer
  // is expected, a byte that is not valid UTF-8, and a word in place of a time.
  for (const char* breakage : {"UPDATE accounts SET last_synced_at=1.5 WHERE id=?",
                               "UPDATE accounts SET name=CAST(X'FF' AS TEXT) WHERE id=?",
                               "UPDATE accounts SET created_at='soon' WHERE id=?"}) {
    SCOPED_TRACE(breakage);
    // Repairs what the previous round broke, so that each round has exactly one bad column.
    // Without it the later rounds would fail because of the first breakage and prove nothing about
    // their own.
    sql("UPDATE accounts SET last_synced_at=NULL,name='bad',created_at=1 WHERE id=?", bad);
    sql(breakage, bad);
    auto list = accounts::list(pool(), sealer());
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(list.error().is_db());
  }
}

// ---- Credentials at rest ----

TEST_F(AccountStoreTest, CredentialIsSealedAtRestAndReadsBackClear) {
  std::int64_t id = add_account("a");
  const std::string password = "hunter2-密码";
  auto conn = pool().acquire();
  ASSERT_TRUE(accounts::set_credential(**conn, sealer(), id, password).ok());
  // The prefix shows that the value was sealed, and the search shows that the clear password does
  // not stand beside it in the same column.
  std::string stored = raw_credential(id);
  EXPECT_TRUE(stored.starts_with(secret::kSealedPrefix)) << stored;
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);
  EXPECT_EQ(accounts::get(pool(), sealer(), id)->value().credential, password);
  EXPECT_EQ(
      accounts::credential_or_reask(accounts::get(pool(), sealer(), id)->value()).value_or(""),
      password);
}

// A key that no longer fits must cost only the credential it sealed. The account itself stays
// listed, so the user can be asked for the password again.
TEST_F(AccountStoreTest, CredentialUnderALostKeyReadsAbsentWithoutFailingTheList) {
  std::int64_t sealed = add_account("sealed");
  std::int64_t legacy = add_account("legacy");
  {
    auto conn = pool().acquire();
    ASSERT_TRUE(accounts::set_credential(**conn, sealer(), sealed, "s3cret-pw").ok());
  }
  // Written past set_credential, so the value carries no sealed prefix and is taken as clear text
  // under whichever key is in use.
  sql("UPDATE accounts SET credential='old-clear' WHERE id=?", legacy);

  testing_support::TempDir other_install;  // as after a restore on another machine
  // A sealer made in a fresh directory has a key of its own and cannot open what sealer() sealed.
  auto other = secret::init(other_install.path(), secret::KeyStorage::FileOnly);
  ASSERT_TRUE(other.ok());
  auto list = accounts::list(pool(), *other);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // The list is ordered by name, so "legacy" is at index 0 and "sealed" at index 1, although they
  // were added the other way round.
  EXPECT_EQ((*list)[0].credential, "old-clear");
  // nullopt means that a credential is stored but cannot be opened. An account that has none reads
  // as "" instead, as the bare account above shows.
  EXPECT_EQ((*list)[1].credential, std::nullopt);
  EXPECT_EQ((*list)[1].name, "sealed");

  // The unreadable credential becomes an error of kind Account with a fixed text, and the last
  // check makes sure that no part of the password gets into the message.
  auto reask = accounts::credential_or_reask((*list)[1]);
  ASSERT_FALSE(reask.ok());
  EXPECT_TRUE(reask.error().is(error::Kind::Account));
  EXPECT_EQ(reask.error().text(), secret::kReenterText);
  EXPECT_EQ(error::error_message(reask.error()).find("s3cret"), std::string::npos);
}

// ---- The pending-state queue ----

TEST_F(AccountStoreTest, QueueingReachesOnlyArticlesWithARemoteItem) {
  std::int64_t acc = add_account("a");
  std::int64_t local = add_article(std::nullopt);
  std::int64_t unmapped = add_article(acc);
  std::int64_t remote = add_article(acc, "item-7");
  // An empty id list is accepted and does nothing.
  ASSERT_TRUE(queue({}, "starred", true).ok());
  ASSERT_TRUE(queue({local, unmapped}, "starred", true).ok());
  EXPECT_TRUE(pending(acc).empty());

  // In a mixed list the local article is passed over without an error and the mapped one is still
  // queued, so callers need not sort the ids beforehand.
  ASSERT_TRUE(queue({local, remote}, "starred", true).ok());
  EXPECT_EQ(pending(acc), (std::vector<PendingState>{{acc, "item-7", "starred", true, 1'000}}));
}

// The stored time is the clock or one more than the old time, whichever is greater: three calls
// within second 1000 give 1000, 1001 and 1002, and a call at 5000 gives 5000. Deleting an uploaded
// state relies on this, since the time may be all that distinguishes a newer state with the same
// value.
TEST_F(AccountStoreTest, RequeueKeepsOneRowWithLatestValueAndAStrictlyNewerTime) {
  std::int64_t acc = add_account("a");
  std::int64_t art = add_article(acc, "r1");
  ASSERT_TRUE(queue({art}, "read", true).ok());
  ASSERT_TRUE(queue({art}, "read", false).ok());
  ASSERT_TRUE(queue({art}, "read", true).ok());  // all within second 1000
  EXPECT_EQ(pending(acc), (std::vector<PendingState>{{acc, "r1", "read", true, 1'002}}));
  now_ = 5'000;
  ASSERT_TRUE(queue({art}, "read", false).ok());
  EXPECT_EQ(pending(acc), (std::vector<PendingState>{{acc, "r1", "read", false, 5'000}}));
}

TEST_F(AccountStoreTest, ListIsOldestFirstThenByRemoteIdAndField) {
  std::int64_t acc = add_account("a");
  std::int64_t other = add_account("b");
  std::int64_t b = add_article(acc, "b");
  std::int64_t a = add_article(acc, "a");
  std::int64_t elsewhere = add_article(other, "x");
  now_ = 20;
  // One call stamps all its articles with the same time, so the ties at 20 are broken by remote id
  // and then by field, "read" before "starred". The item of the other account must not appear.
  ASSERT_TRUE(queue({b, a, elsewhere}, "starred", true).ok());
  ASSERT_TRUE(queue({b}, "read", true).ok());
  now_ = 10;  // a clock that went back still sorts by the stored time
  ASSERT_TRUE(queue({a}, "read", false).ok());
  EXPECT_EQ(pending(acc), (std::vector<PendingState>{{acc, "a", "read", false, 10},
                                                     {acc, "a", "starred", true, 20},
                                                     {acc, "b", "read", true, 20},
                                                     {acc, "b", "starred", true, 20}}));
  EXPECT_TRUE(pending(999).empty());
}

TEST_F(AccountStoreTest, UnknownFieldFailsAndTheFlagChangeRollsBackWithIt) {
  std::int64_t acc = add_account("a");
  std::int64_t art = add_article(acc, "r1");
  {
    // The transaction is never committed. Leaving the block rolls it back, and with it the flag
    // that was changed before the queue call failed.
    auto tx = pool().begin(db::TxMode::Immediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db::execute(**tx, "UPDATE articles SET read=1 WHERE id=?", art).ok());
    auto queued =
        accounts::queue_pending_state(**tx, std::vector<std::int64_t>{art}, "pinned", true);
    ASSERT_FALSE(queued.ok());
    EXPECT_TRUE(queued.error().is_db());
  }
  // A failed read counts as true here, so it cannot be mistaken for a flag that was rolled back to
  // false.
  EXPECT_EQ(store::pool::query_value<bool>(pool(), "SELECT read FROM articles WHERE id=?", art)
                .value_or(true),
            false);
  EXPECT_TRUE(pending(acc).empty());
}

TEST_F(AccountStoreTest, DeletingTheArticleOrTheAccountDropsMappingAndStates) {
  std::int64_t acc = add_account("a");
  std::int64_t first = add_article(acc, "r1");
  std::int64_t second = add_article(acc, "r2");
  ASSERT_TRUE(queue({first, second}, "read", true).ok());
  // Deleted with plain SQL, so the cleanup has to come from the schema and not from a store
  // function. Removing one article takes only its own state; removing the account takes the rest.
  sql("DELETE FROM articles WHERE id=?", first);
  ASSERT_EQ(pending(acc).size(), 1u);
  EXPECT_EQ(pending(acc)[0].remote_id, "r2");
  sql("DELETE FROM accounts WHERE id=?", acc);
  EXPECT_TRUE(pending(acc).empty());
  EXPECT_EQ(store::pool::query_value<std::int64_t>(pool(), "SELECT COUNT(*) FROM account_articles")
                .value_or(-1),
            0);
}

TEST_F(AccountStoreTest, PendingListIsAnIndexSearch) {
  auto conn = pool().acquire();
  ASSERT_TRUE(conn.ok());
  // SQLite starts a plan line with SEARCH when it looks rows up by key and with SCAN when it walks
  // them all. The statement is spelled out here, so a change to the store's query has to be
  // repeated in this test.
  auto plan =
      db::query_all(**conn,
                    "EXPLAIN QUERY PLAN SELECT * FROM account_pending_states WHERE account_id=? "
                    "ORDER BY updated_at,remote_id,field",
                    db::column<std::string>("detail"), 1);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  ASSERT_FALSE(plan->empty());
  EXPECT_TRUE((*plan)[0].starts_with("SEARCH")) << (*plan)[0];
}

// ---- Interleavings of local changes with a sync pass ----

// A step of a scenario. The pass steps are those of one sync pass in order: read the
// queue, upload what it read, delete what was uploaded; the server then reports the
// item's flags, which the pass stores.
enum class Step {
  kLocalRead,
  kLocalUnread,
  kLocalStar,
  kRemoteStar,  // another device stars the item on the server
  // Takes the snapshot that the upload and delete steps work on; whatever is queued later is not
  // part of this pass.
  kPassRead,
  kPassUpload,
  kPassDelete,
  kServerReports,
};

// Used for both the server model and the article's own row, so the two sides can be compared
// directly.
struct Flags {
  bool read = false;
  bool starred = false;
  bool operator==(const Flags&) const = default;
};

// The two expected results hold right after the listed steps. local_after must also still hold
// after the closing pass.
struct Interleaving {
  const char* name;
  std::vector<Step> steps;
  std::map<std::string, bool> pending_after;  // field -> value
  Flags local_after;
};
// GoogleTest finds this function by its argument type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const Interleaving& c, std::ostream* os) { *os << c.name; }

class SyncInterleavingTest : public AccountStoreTest,
                             public ::testing::WithParamInterface<Interleaving> {
 protected:
  void SetUp() override {
    // The base goes first because it installs the test clock, which the queue times depend on.
    AccountStoreTest::SetUp();
    account_ = add_account("a");
    article_ = add_article(account_, "r1");
  }

  // A failed ASSERT in here ends only this step, not the test that called it.
  void run(Step step) {
    switch (step) {
      case Step::kLocalRead:
        return change_locally("read", true);
      case Step::kLocalUnread:
        return change_locally("read", false);
      case Step::kLocalStar:
        return change_locally("starred", true);
      // Changes the model alone; the article learns of the star only at a later kServerReports.
      case Step::kRemoteStar:
        server_.starred = true;
        return;
      case Step::kPassRead:
        sent_ = pending(account_);
        return;
      case Step::kPassUpload:
        // The values go to the server model while the queue stays untouched, which is why a crash
        // right after this step loses nothing.
        for (const PendingState& s : sent_)
          (s.field == "read" ? server_.read : server_.starred) = s.value;
        return;
      case Step::kPassDelete: {
        auto conn = pool().acquire();
        // Hands over the whole state as it was read, time included, so a row that was queued again
        // since then no longer matches and stays.
        for (const PendingState& s : sent_)
          ASSERT_TRUE(accounts::delete_uploaded_state(**conn, s).ok());
        return;
      }
      case Step::kServerReports: {
        auto tx = pool().begin(db::TxMode::Immediate);
        // The item is mapped already, and mapping it again must succeed, as it does when a pass
        // meets a known item. Flags with a pending state then keep their local value; the others
        // take the server's.
        ASSERT_TRUE(accounts::map_remote_item(**tx, account_, "r1", article_).ok());
        ASSERT_TRUE(accounts::apply_server_flags(**tx, account_, "r1", article_, server_.read,
                                                 server_.starred)
                        .ok());
        ASSERT_TRUE(tx->commit().ok());
        return;
      }
    }
  }

  // What the article store does: change the flag and queue its state in one transaction.
  void change_locally(std::string_view field, bool value) {
    auto tx = pool().begin(db::TxMode::Immediate);
    ASSERT_TRUE(tx.ok());
    // A column name cannot be bound as a parameter, so one of two complete statements is chosen.
    std::string_view sql = field == "read" ? "UPDATE articles SET read=? WHERE id=?"
                                           : "UPDATE articles SET starred=? WHERE id=?";
    ASSERT_TRUE(db::execute(**tx, sql, value, article_).ok());
    ASSERT_TRUE(
        accounts::queue_pending_state(**tx, std::vector<std::int64_t>{article_}, field, value)
            .ok());
    ASSERT_TRUE(tx->commit().ok());
  }

  Flags local() {
    auto flags = store::pool::query_one(
        pool(), "SELECT read, starred FROM articles WHERE id=?",
        [](const db::Row& r) -> Result<Flags> {
          return Flags{TRY(r.get<bool>("read")), TRY(r.get<bool>("starred"))};
        },
        article_);
    return flags.ok() && flags->has_value() ? **flags : Flags{true, true};
  }
  // A map is enough because only one article is mapped and the queue holds one row per item and
  // field.
  std::map<std::string, bool> pending_fields() {
    std::map<std::string, bool> out;
    for (const PendingState& s : pending(account_)) out[s.field] = s.value;
    return out;
  }

  std::int64_t account_ = 0;
  std::int64_t article_ = 0;
  Flags server_;
  std::vector<PendingState> sent_;
};

TEST_P(SyncInterleavingTest, KeepsEveryLaterChangeAndConverges) {
  const Interleaving& c = GetParam();
  // The state is checked twice: here with the pass interrupted or disturbed, and again after a
  // full pass, when the queue must be empty and the local flags unchanged.
  for (Step step : c.steps) run(step);
  EXPECT_EQ(pending_fields(), c.pending_after);
  EXPECT_EQ(local(), c.local_after);

  // One undisturbed pass afterwards empties the queue and leaves both sides agreeing.
  for (Step step : {Step::kPassRead, Step::kPassUpload, Step::kPassDelete, Step::kServerReports})
    run(step);
  EXPECT_TRUE(pending_fields().empty());
  EXPECT_EQ(local(), server_);
  EXPECT_EQ(local(), c.local_after);
}

using S = Step;
// In the second case the read state is queued at 1000 and uploaded, then the unread state replaces
// it at 1001. The delete looks for the one from 1000 and leaves the newer in place, so read=false
// is still pending and the closing pass uploads it. The clock stands still throughout, so only the
// added second separates the two. The names become test names and may therefore hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Pass, SyncInterleavingTest,
    ::testing::Values(
        Interleaving{"UploadedStateIsRemoved",
                     {S::kLocalRead, S::kPassRead, S::kPassUpload, S::kPassDelete},
                     {},
                     {true, false}},
        Interleaving{"NewValueQueuedDuringUploadSurvivesItsDelete",
                     {S::kLocalRead, S::kPassRead, S::kPassUpload, S::kLocalUnread, S::kPassDelete},
                     {{"read", false}},
                     {false, false}},
        Interleaving{"SameValueQueuedDuringUploadSurvivesItsDelete",
                     {S::kLocalRead, S::kPassRead, S::kPassUpload, S::kLocalRead, S::kPassDelete},
                     {{"read", true}},
                     {true, false}},
        Interleaving{"OtherFieldQueuedDuringUploadSurvives",
                     {S::kLocalRead, S::kPassRead, S::kPassUpload, S::kLocalStar, S::kPassDelete},
                     {{"starred", true}},
                     {true, true}},
        Interleaving{"CrashAfterUploadKeepsTheStateForResending",
                     {S::kLocalRead, S::kPassRead, S::kPassUpload},
                     {{"read", true}},
                     {true, false}},
        Interleaving{"FailedUploadDeletesNothing",
                     {S::kLocalStar, S::kPassRead},
                     {{"starred", true}},
                     {false, true}},
        Interleaving{"PendingStateBeatsTheServersOldFlag",
                     {S::kLocalRead, S::kServerReports},
                     {{"read", true}},
                     {true, false}},
        Interleaving{"ServerFlagAppliesWhereNothingIsPending",
                     {S::kLocalRead, S::kRemoteStar, S::kServerReports},
                     {{"read", true}},
                     {true, true}},
        Interleaving{"ChangeAfterTheDeleteBeatsTheItemsOfTheSamePass",
                     {S::kLocalRead, S::kPassRead, S::kPassUpload, S::kPassDelete, S::kLocalUnread,
                      S::kServerReports},
                     {{"read", false}},
                     {false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace core_store_accounts_test
