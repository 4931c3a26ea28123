/*
 * Checks that a nanosecond clock reading splits into whole seconds and leftover nanoseconds, and
 * that a reading before 1970 comes back as an error.
 */
#include "app/commands/clock.h"

#include <gtest/gtest.h>

namespace app_commands_clock_test {

namespace {

TEST(ClockErrorTest, ClockBeforeTheEpochIsAnAiError) {
  auto before = commands::clock_error(-1'000'000'000LL * 86'400);  // 1969-12-31
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(error::error_message(before.error()), "AI 调用失败: 系统时间异常");
  auto after = commands::clock_error(1'500'000'000'250'000'000LL);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->seconds, 1'500'000'000);
  EXPECT_EQ(after->nanos, 250'000'000);
}

}  // namespace

}  // namespace app_commands_clock_test
