/*
 * Inserts two rows into the digests table of a temporary database and compares the decoded
 * records, as JSON text, with fixed expected strings.
 */
#include "core/store/digests.h"

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace core_store_digests_test {

namespace {

TEST(DigestsTest, GoldensOfAFeedDigestAndOfOneKeptForeverOverAllFeeds) {
  testing_support::TempDir dir;
  auto pool = store::open(dir / "velthorn.db");
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(store::pool::execute(*pool,
                                   "INSERT INTO feeds (id, url, title, created_at)"
                                   " VALUES (2, 'u', 'T', 1)")
                  .ok());
  // Decodes the row that RETURNING * hands back, so no second query is needed; an error or a
  // missing row yields an empty string, which matches neither expected text.
  auto insert = [&](const char* sql) {
    auto row = store::pool::query_one(*pool, sql, store::digests::decode_digest);
    EXPECT_TRUE(row.ok() && row->has_value()) << (row.ok() ? "" : row.error().text());
    return row.ok() && row->has_value() ? json::to_json(**row) : std::string();
  };
  // The expiry follows from the range: 100 + 24 * 3600 = 86500.
  EXPECT_EQ(insert("INSERT INTO digests (feed_id, feed_title, range_hours, content, created_at,"
                   " expires_at, keep_forever) VALUES (2, 'T', 24, '# 摘要\n- a', 100, 86500, 0)"
                   " RETURNING *"),
            R"({"id":1,"feed_id":2,"feed_title":"T","range_hours":24,"content":"# 摘要\n- a",)"
            R"("created_at":100,"expires_at":86500,"keep_forever":false})");
  // Omitted feed_id and expires_at decode to null, while an omitted feed_title becomes an empty
  // string.
  EXPECT_EQ(insert("INSERT INTO digests (range_hours, content, created_at, keep_forever)"
                   " VALUES (12, '', 200, 1) RETURNING *"),
            R"({"id":2,"feed_id":null,"feed_title":"","range_hours":12,"content":"",)"
            R"("created_at":200,"expires_at":null,"keep_forever":true})");
}

}  // namespace

}  // namespace core_store_digests_test
