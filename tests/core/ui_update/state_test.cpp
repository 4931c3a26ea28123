#include "core/ui_update/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace core_ui_update_state_test {

using ui_update::state::Installed;
using ui_update::state::Lifecycle;

constexpr const char* kInvalid =
    "更新状态损坏，已恢复内置界面 / Invalid update state; using bundled UI";

class UpdaterStateTest : public ::testing::Test {
 protected:
  void write_state(const std::string& text) {
    std::ofstream(dir_ / "state.json", std::ios::binary) << text;
  }
  std::string read_state() {
    std::ifstream in(dir_ / "state.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  Lifecycle load() { return ui_update::state::load(dir_.path()); }

  testing_support::TempDir dir_;
};

TEST_F(UpdaterStateTest, LoadNeverFails) {
  EXPECT_EQ(load(), Lifecycle{});
  struct Case {
    std::string text;
    bool invalid;
  };
  const Case cases[] = {
      {"{}", false},
      {" [true, null] ", false},
      {R"({"extra": 1, "activeVersion": "9.9.9"})", false},
      {R"({"active": null})", false},
      {"", true},
      {"{} {}", true},
      {R"({"enabled": true, "enabled": false})", true},
      {R"({"active": {"version": "1.0.0"}})", true},
      {R"({"trial": null})", true},
      {R"({"highestRevision": -1})", true},
      {"not json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_state(c.text);
    Lifecycle expected;
    if (c.invalid) expected.rollback_reason = kInvalid;
    EXPECT_EQ(load(), expected);
  }
  write_state(R"({"enabled": false, "highestRevision": 12})");
  Lifecycle kept;
  kept.enabled = false;
  kept.highest_revision = 12;
  EXPECT_EQ(load(), kept);
}

TEST_F(UpdaterStateTest, SizeLimitIsExact) {
  std::string text = R"({"highestRevision": 3})";
  write_state(text + std::string(ui_update::state::kMaxStateBytes - text.size(), ' '));
  EXPECT_EQ(load().highest_revision, 3u);
  write_state(text + std::string(ui_update::state::kMaxStateBytes - text.size() + 1, ' '));
  EXPECT_EQ(load().rollback_reason, kInvalid);
}

TEST_F(UpdaterStateTest, SaveWritesEveryMemberInOrderAndReadsBack) {
  Lifecycle life;
  life.active = Installed{"0.3.0", 5};
  life.trial = true;
  life.highest_revision = 5;
  life.rollback_reason = "原因 / reason";
  ASSERT_TRUE(ui_update::state::save(life, dir_.path()).ok());
  EXPECT_EQ(read_state(),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"active\": {\n"
            "    \"version\": \"0.3.0\",\n"
            "    \"revision\": 5\n"
            "  },\n"
            "  \"previous\": null,\n"
            "  \"pending\": null,\n"
            "  \"trial\": true,\n"
            "  \"highestRevision\": 5,\n"
            "  \"rollbackReason\": \"原因 / reason\"\n"
            "}");
  EXPECT_EQ(load(), life);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.tmp"));
}

TEST_F(UpdaterStateTest, FailedSaveLeavesTheOldFile) {
  write_state("{}");
  // A directory in the temporary file's place makes its creation fail.
  std::filesystem::create_directory(dir_ / "state.tmp");
  auto saved = ui_update::state::save(Lifecycle{}, dir_.path());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "Is a directory");
  EXPECT_EQ(read_state(), "{}");
}

TEST(UpdaterTransitionTest, AcceptRaisesTheRevisionAndRefusesTheRest) {
  Lifecycle life;
  life.active = Installed{"0.3.0", 4};
  life.highest_revision = 7;
  life.rollback_reason = "r";
  auto same = ui_update::state::accept(life, {"0.3.1", 7});
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().text(),
            "该资源包已使用或版本较旧 / This update was already installed or is older");
  ASSERT_TRUE(ui_update::state::accept(life, {"0.3.1", 8}).ok());
  EXPECT_EQ(life.pending, (Installed{"0.3.1", 8}));
  EXPECT_EQ(life.highest_revision, 8u);
  EXPECT_FALSE(life.rollback_reason);
  EXPECT_EQ(life.active, (Installed{"0.3.0", 4}));
  life.enabled = false;
  const Lifecycle before = life;
  auto off = ui_update::state::accept(life, {"0.4.0", 99});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().text(), "小更新已关闭 / UI updates are disabled");
  EXPECT_EQ(life, before);
}

TEST(UpdaterTransitionTest, StartPendingPromotesOrRollsBackAnOpenTrial) {
  Lifecycle life;
  life.active = Installed{"0.3.0", 4};
  life.pending = Installed{"0.3.1", 5};
  EXPECT_EQ(ui_update::state::start_pending(life), (Installed{"0.3.1", 5}));
  EXPECT_EQ(life.previous, (Installed{"0.3.0", 4}));
  EXPECT_TRUE(life.trial);
  EXPECT_FALSE(life.pending);

  // The next start finds the trial open: back to 4, and a new pending is dropped.
  life.pending = Installed{"0.3.2", 6};
  EXPECT_EQ(ui_update::state::start_pending(life), (Installed{"0.3.0", 4}));
  EXPECT_FALSE(life.trial);
  EXPECT_FALSE(life.pending);
  EXPECT_FALSE(life.previous);
  EXPECT_EQ(life.rollback_reason,
            "上次界面启动未完成，已恢复可用版本 / Previous UI did not finish starting; restored "
            "working version");

  Lifecycle off;
  off.enabled = false;
  off.active = Installed{"0.3.0", 4};
  EXPECT_FALSE(ui_update::state::start_pending(off));
  EXPECT_EQ(off.active, (Installed{"0.3.0", 4}));
}

TEST(UpdaterTransitionTest, OlderThanShellDropsPreReleaseOnly) {
  auto shell = ui_update::compat::parse("0.2.4");
  ASSERT_TRUE(shell.ok());
  EXPECT_TRUE(ui_update::state::is_older_than_shell(*shell, "0.2.3"));
  for (const char* v : {"0.2.4", "0.2.4-beta.1", "0.3.0", "abc", "0.2.4+b"})
    EXPECT_FALSE(ui_update::state::is_older_than_shell(*shell, v)) << v;
}

}  // namespace core_ui_update_state_test
