#include "core/store/rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(RulesTest, ListsByPriorityThenIdWithDisabledRulesIncludedAndWritesTheirJson) {
  testing_support::TempDir dir;
  auto pool = store::open(dir / "velthorn.db");
  ASSERT_TRUE(pool.ok());
  for (const auto& [id, priority, enabled] :
       {std::tuple{1, 0, 1}, std::tuple{3, 5, 0}, std::tuple{2, 5, 1}}) {
    ASSERT_TRUE(store::pool::execute(*pool,
                                     "INSERT INTO rules (id, field, match_type, pattern, action,"
                                     " enabled, priority, created_at)"
                                     " VALUES (?, 'title', 'contains', 'Rust', 'star', ?, ?, 9)",
                                     id, enabled, priority)
                    .ok());
  }
  auto rules = store::rules::list(*pool);
  ASSERT_TRUE(rules.ok()) << rules.error().text();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].id, 2);
  EXPECT_EQ((*rules)[1], (store::Rule{3, "title", "contains", "Rust", "star", false, 5, 9}));
  EXPECT_EQ((*rules)[2].id, 1);
  EXPECT_EQ(json::to_json((*rules)[1]),
            R"({"id":3,"field":"title","match_type":"contains","pattern":"Rust",)"
            R"("action":"star","enabled":false,"priority":5,"created_at":9})");
}

}  // namespace
