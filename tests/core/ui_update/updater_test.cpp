#include "core/ui_update/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/ui_update/package.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_packages.h"

namespace core_ui_update_updater_test {

using ui_update::Updater;
using ui_update::state::Installed;

constexpr const char* kShell = "0.2.4";
constexpr const char* kNotHere = "当前实例无法写入更新 / Updates are unavailable in this instance";

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class UiUpdaterTest : public ::testing::Test {
 protected:
  std::string package(std::uint64_t revision, const std::string& version = "0.3.0") {
    return signer_.package(revision, version);
  }

  Updater open(const char* shell = kShell) {
    return ui_update::open(dir(), shell, signer_.key_text());
  }
  std::filesystem::path dir() const { return tmp_ / "data" / "ui-updates"; }
  void import(Updater& updater, std::uint64_t revision, const std::string& version = "0.3.0") {
    auto imported = ui_update::import_package(updater, bytes_of(package(revision, version)));
    ASSERT_TRUE(imported.ok()) << imported.error().text();
  }
  // Opens, imports `revision` and confirms it at the next start: it then runs settled.
  void install_settled(std::uint64_t revision) {
    {
      Updater u = open();
      import(u, revision);
    }
    Updater u = open();
    ASSERT_TRUE(ui_update::confirm_boot(u, revision).ok());
  }
  std::uint64_t running(const Updater& u) const { return ui_update::status(u).running_revision; }

  testing_support::TempDir tmp_;
  testing_support::TestSigner signer_;
};

TEST_F(UiUpdaterTest, FirstStartCreatesItsFilesAndRunsTheBuiltInInterface) {
  Updater u = open();
  EXPECT_TRUE(std::filesystem::exists(dir() / "running.lock"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "state.json"));
  const ui_update::UiUpdateStatus s = ui_update::status(u);
  EXPECT_EQ(json::to_json(s),
            R"({"enabled":true,"shellVersion":"0.2.4","bundledVersion":"0.2.4",)"
            R"("activeVersion":"0.2.4","pendingVersion":null,"rollbackReason":null,)"
            R"("runningRevision":0,"restartRequired":false,"canRollback":false})");
  EXPECT_TRUE(ui_update::confirm_boot(u, 0).ok());
}

TEST_F(UiUpdaterTest, SecondInstanceServesBuiltInAndRefusesChanges) {
  Updater first = open();
  Updater second = open();
  const auto s = ui_update::status(second);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.rollback_reason,
            "小更新暂不可用，使用内置界面 / Using bundled UI: 另一个窗口正在管理更新 / Another "
            "instance is managing updates");
  EXPECT_EQ(ui_update::set_enabled(second, true).error().text(), kNotHere);
  EXPECT_EQ(ui_update::rollback(second).error().text(), kNotHere);
  EXPECT_EQ(ui_update::import_package(second, bytes_of(package(3))).error().text(), kNotHere);
  EXPECT_TRUE(ui_update::confirm_boot(second, 0).ok());
}

// Another process holds the lock; it signals through a pipe once it has it.
TEST_F(UiUpdaterTest, AnotherProcessHoldingTheLockGivesItsText) {
  std::filesystem::create_directories(dir());
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);  // else the parent's close never reaches this read
    const int fd = ::open((dir() / "running.lock").c_str(), O_RDWR | O_CREAT, 0644);
    const bool locked = fd >= 0 && ui_update::lock_running_file(fd).ok();
    char c = locked ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    Updater u = open();
    EXPECT_EQ(ui_update::status(u).rollback_reason,
              "小更新暂不可用，使用内置界面 / Using bundled UI: 另一个窗口正在管理更新 / Another "
              "instance is managing updates");
  }
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0]}) close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  Updater after = open();
  EXPECT_TRUE(ui_update::status(after).enabled);
}

TEST_F(UiUpdaterTest, ImportedPackageRunsOnTrialAtTheNextStartAndConfirmEndsIt) {
  install_settled(4);
  {
    Updater u = open();
    EXPECT_EQ(running(u), 4u);
    import(u, 5, "0.3.1");
    const auto s = ui_update::status(u);
    EXPECT_EQ(s.pending_version, "0.3.1");
    EXPECT_TRUE(s.restart_required);
    EXPECT_TRUE(s.can_rollback);
    EXPECT_EQ(s.running_revision, 4u);
    EXPECT_TRUE(std::filesystem::exists(dir() / "ui-5.tlupdate"));
  }
  Updater u = open();
  EXPECT_EQ(running(u), 5u);
  EXPECT_TRUE(u.lifecycle.trial);
  EXPECT_EQ(u.lifecycle.previous, (Installed{"0.3.0", 4}));
  EXPECT_EQ(u.running->files.at("assets/app.js"), "app(5)");
  EXPECT_EQ(ui_update::confirm_boot(u, 4).error().text(), "界面版本已经改变 / UI revision changed");
  EXPECT_TRUE(u.lifecycle.trial);
  ASSERT_TRUE(ui_update::confirm_boot(u, 5).ok());
  EXPECT_FALSE(ui_update::state::load(dir()).trial);
}

TEST_F(UiUpdaterTest, SameRevisionIsNotAcceptedTwice) {
  Updater u = open();
  import(u, 5);
  auto again = ui_update::import_package(u, bytes_of(package(5)));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "该资源包已使用或版本较旧 / This update was already installed or is older");
}

TEST_F(UiUpdaterTest, TrialLeftOpenByACrashIsRolledBackAtTheNextStart) {
  install_settled(4);
  {
    Updater u = open();
    import(u, 5);
  }
  { Updater trial = open(); }  // ends without confirming: as if the program died
  Updater u = open();
  EXPECT_EQ(running(u), 4u);
  EXPECT_EQ(u.lifecycle.rollback_reason,
            "上次界面启动未完成，已恢复可用版本 / Previous UI did not finish starting; restored "
            "working version");
}

TEST_F(UiUpdaterTest, WatchdogRestoresThePreviousPackageAndReloads) {
  install_settled(4);
  {
    Updater u = open();
    import(u, 5);
  }
  ui_update::SharedUpdater shared;
  ASSERT_TRUE(shared.with([&](std::optional<Updater>& cell) { cell = open(); }).ok());
  EXPECT_EQ(shared.serving().running->manifest.revision, 5u);
  std::vector<std::chrono::milliseconds> slept;
  int reloads = 0;
  ui_update::startup_watchdog(
      shared, [&](std::chrono::milliseconds d) { slept.push_back(d); }, [&] { ++reloads; }, stderr);
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds(45)});
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(shared.serving().running->manifest.revision, 4u);
  EXPECT_EQ(ui_update::state::load(dir()).rollback_reason,
            "新界面启动超时，已自动恢复 / UI startup timed out; restored working version");

  // Nothing on trial any more: the next run of the watchdog does nothing.
  ui_update::startup_watchdog(
      shared, [](std::chrono::milliseconds) {}, [&] { ++reloads; }, stderr);
  EXPECT_EQ(reloads, 1);
}

TEST_F(UiUpdaterTest, DamagedStoredPackagesFallBackStepByStep) {
  install_settled(4);
  {
    Updater u = open();
    import(u, 5);
  }
  std::filesystem::resize_file(dir() / "ui-5.tlupdate", 100);
  {
    Updater u = open();
    EXPECT_EQ(running(u), 4u);
    EXPECT_EQ(u.lifecycle.rollback_reason,
              "资源包不可用，已恢复 / Update rejected: invalid ZIP end record");
    import(u, 6);
  }
  std::filesystem::resize_file(dir() / "ui-6.tlupdate", 100);
  std::filesystem::resize_file(dir() / "ui-4.tlupdate", 10);
  Updater u = open();
  EXPECT_EQ(running(u), 0u);
  EXPECT_FALSE(u.lifecycle.active);
  EXPECT_EQ(u.lifecycle.rollback_reason,
            "资源包不可用，已恢复 / Update rejected: invalid ZIP end record");
}

TEST_F(UiUpdaterTest, StoredFileOverTheLimitIsNotRead) {
  Updater u = open();
  std::filesystem::create_directories(dir());
  std::ofstream(dir() / "ui-9.tlupdate").close();
  std::filesystem::resize_file(dir() / "ui-9.tlupdate", 20'971'521);
  auto verified = ui_update::verify_stored_package(u, {"0.3.0", 9});
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().text(), "Package is too large");
}

TEST_F(UiUpdaterTest, UpgradedProgramRetiresOlderPackages) {
  install_settled(4);  // version 0.3.0
  Updater u = open("0.3.1");
  EXPECT_EQ(running(u), 0u);
  EXPECT_FALSE(u.lifecycle.active);
  EXPECT_EQ(u.lifecycle.rollback_reason,
            "安装新版后已使用更新的内置界面 / Using the newer bundled UI after upgrading");
}

TEST_F(UiUpdaterTest, RollbackAndSwitchingSetTheRestartHint) {
  Updater u = open();
  auto off = ui_update::set_enabled(u, false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->restart_required);
  ASSERT_TRUE(ui_update::set_enabled(u, true).ok());
  import(u, 3);
  auto cancelled = ui_update::rollback(u);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->pending_version);
  EXPECT_EQ(cancelled->rollback_reason, "已取消待更新界面 / Pending UI update cancelled");
  EXPECT_TRUE(cancelled->restart_required);
  auto nothing_pending = ui_update::rollback(u);
  ASSERT_TRUE(nothing_pending.ok());
  EXPECT_EQ(nothing_pending->rollback_reason,
            "已准备恢复上一可用界面 / Previous working UI will load after restart");
}

TEST_F(UiUpdaterTest, DisablingDuringATrialDiscardsIt) {
  install_settled(4);
  {
    Updater u = open();
    import(u, 5);
  }
  Updater u = open();
  auto off = ui_update::set_enabled(u, false);
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->restart_required);  // a package still runs
  EXPECT_EQ(u.lifecycle.active, (Installed{"0.3.0", 4}));
  EXPECT_EQ(off->rollback_reason,
            "小更新已关闭，未确认的新界面已回退 / Updates disabled; unconfirmed UI discarded");
}

// The holder waits for the served answer: were serving to wait for the lock,
// neither would ever finish.
TEST_F(UiUpdaterTest, ServingConcurrentWithAHeldLockDoesNotWait) {
  install_settled(4);
  ui_update::SharedUpdater shared;
  ASSERT_TRUE(shared.with([&](std::optional<Updater>& cell) { cell = open(); }).ok());
  std::promise<void> holding;
  std::promise<void> served;
  std::thread holder([&] {
    (void)shared.with([&](std::optional<Updater>&) {
      holding.set_value();
      served.get_future().wait();
    });
  });
  holding.get_future().wait();
  const auto serving = shared.serving();
  served.set_value();
  holder.join();
  ASSERT_TRUE(serving.running);
  EXPECT_EQ(serving.running->files.at("assets/app.js"), "app(4)");
}

TEST_F(UiUpdaterTest, BrokenLockServesNothingAndRefusesEveryone) {
  ui_update::SharedUpdater shared;
  EXPECT_FALSE(shared.serving().has_updater);
  ASSERT_TRUE(shared.with([&](std::optional<Updater>& cell) { cell = open(); }).ok());
  EXPECT_TRUE(shared.serving().has_updater);
  auto thrown = shared.with([](std::optional<Updater>&) -> int { throw std::runtime_error("x"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(shared.serving().broken);
  EXPECT_EQ(shared.with([](std::optional<Updater>&) {}).error().text(),
            "poisoned lock: another task failed inside");
}

}  // namespace core_ui_update_updater_test
