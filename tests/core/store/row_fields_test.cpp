/*
 * Tests how column values become C++ fields and how a whole article row is decoded. The field
 * tests select literals on an in-memory database, so each storage class can be tried without a
 * schema. The article test uses a migrated store, since its decoder needs the real columns and a
 * title joined in from feeds.
 */
#include "core/store/row_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/store/articles.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace core_store_row_fields_test {

namespace {

namespace db = store::db;
namespace fields = store::row_fields;

class RowFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::Connection::open(":memory:");
    ASSERT_TRUE(conn.ok());
    conn_.emplace(std::move(conn).value());
  }

  // Runs `fn` on the one row of `select`.
  template <class Fn>
  void on_row(std::string_view select, Fn fn) {
    // The statement lives until the end of this helper, so `fn` has to finish with the row before
    // returning. Only the first row is stepped to.
    auto stmt = conn_->prepare(select);
    EXPECT_TRUE(stmt.ok()) << stmt.error().text();
    EXPECT_TRUE(*stmt->step());
    fn(stmt->row());
  }

  std::optional<db::Connection> conn_;
};

TEST_F(RowFieldsTest, NullReadsAsTheDefaultAndOnlyIntegersFillIntegerFields) {
  // One column for each SQLite storage class: NULL, integer, real, text and blob.
  const char* row =
      "SELECT NULL AS n, 2 AS two, 0 AS zero, 1.5 AS real, 'x' "
      "AS t, x'00' AS b";
  on_row(row, [](const db::Row& r) {
    EXPECT_EQ(*fields::integer(r, "n"), 0);
    EXPECT_EQ(*fields::flag(r, "n"), false);
    EXPECT_EQ(*fields::text(r, "n"), "");
    EXPECT_EQ(*fields::optional_integer(r, "n"), std::nullopt);
    EXPECT_EQ(*fields::optional_text(r, "n"), std::nullopt);
    // 2 is true as well, so a flag is not limited to 0 and 1.
    EXPECT_TRUE(*fields::flag(r, "two"));
    EXPECT_FALSE(*fields::flag(r, "zero"));
    EXPECT_EQ(*fields::text(r, "t"), "x");
    // SQLite's own column functions would convert these, 1.5 to 1 and 'x' to 0; the readers report
    // an error instead.
    for (const char* column : {"real", "t", "b"}) {
      SCOPED_TRACE(column);
      EXPECT_TRUE(fields::integer(r, column).error().is_db());
      EXPECT_TRUE(fields::flag(r, column).error().is_db());
    }
    // The integer 2 is refused too and does not turn into "2".
    for (const char* column : {"real", "two", "b"}) {
      SCOPED_TRACE(column);
      EXPECT_TRUE(fields::text(r, column).error().is_db());
    }
    // An absent column is an error that names it, unlike a NULL one, which reads as the default.
    auto missing = fields::text(r, "absent");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text().find("absent"), std::string::npos);
  });
}

// The bytes are 'a', 0xff and 'b', and 0xff cannot occur in UTF-8. The CAST changes the type but
// not the bytes, so the value counts as text and fails on its content.
TEST_F(RowFieldsTest, TextThatIsNotUtf8FailsNamingTheColumn) {
  on_row("SELECT CAST(x'61ff62' AS TEXT) AS bad", [](const db::Row& r) {
    auto text = fields::text(r, "bad");
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().is_db());
    EXPECT_NE(text.error().text().find("\"bad\""), std::string::npos);
    // The optional reader fails as well; nullopt is kept for NULL.
    EXPECT_FALSE(fields::optional_text(r, "bad").ok());
  });
}

// `a.*` rows carry columns the record leaves unread; without the computed feed title the whole
// decode fails.
TEST(ArticleRowTest, DecodesFromJoinedRowsAndNeedsTheFeedTitle) {
  // Declared before the pool so that it is destroyed after it.
  testing_support::TempDir dir;
  auto pool = store::open(dir / "velthorn.db");
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(store::pool::execute(*pool,
                                   "INSERT INTO feeds (id, url, title, created_at)"
                                   " VALUES (1, 'u', 'T', 1)")
                  .ok());
  // `read` is stored as 2, which must still decode as true below.
  ASSERT_TRUE(
      store::pool::execute(*pool,
                           "INSERT INTO articles (feed_id, guid, created_at, pinned,"
                           " ai_tag, image_header, read) VALUES (1, 'g', 3, 1, 'x', 'h', 2)")
          .ok());
  auto joined = store::pool::query_one(*pool,
                                       "SELECT a.*, f.title AS feed_title FROM articles "
                                       "a JOIN feeds f ON f.id = a.feed_id",
                                       store::articles::decode_article);
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ((*joined)->feed_title, "T");
  EXPECT_TRUE((*joined)->read);
  // The table has one row, so the query itself succeeds and the failure comes from the decoder,
  // which names the column it lacks.
  auto bare =
      store::pool::query_one(*pool, "SELECT * FROM articles", store::articles::decode_article);
  ASSERT_FALSE(bare.ok());
  EXPECT_NE(bare.error().text().find("feed_title"), std::string::npos) << bare.error().text();
}

}  // namespace

}  // namespace core_store_row_fields_test
