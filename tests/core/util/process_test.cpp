#include "core/util/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace core_util_process_test {

namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputsAndExitCodeWithoutAShell) {
  // The argument reaches the program as one word; no shell expands it.
  auto run = util::process::run(
      {"sh", "-c", "printf '%s|' \"$0\"; echo oops >&2; exit 3", "a b;$(false)"}, 5s);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->out, "a b;$(false)|");
  EXPECT_EQ(run->err, "oops\n");
  EXPECT_EQ(run->exit_code, 3);
}

TEST(ProcessTest, MissingProgramAndTimeLimitFail) {
  EXPECT_TRUE(util::process::run({"tessaloom-no-such-program"}, 5s).error().is(error::Kind::Io));
  EXPECT_FALSE(util::process::run({}, 5s).ok());

  const auto started = std::chrono::steady_clock::now();
  auto slow = util::process::run({"sleep", "10"}, 200ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // A child that closes its outputs and keeps running is held to the limit too.
  auto detached = util::process::run({"sh", "-c", "exec >/dev/null 2>&1; sleep 10"}, 200ms);
  EXPECT_FALSE(detached.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace

}  // namespace core_util_process_test
