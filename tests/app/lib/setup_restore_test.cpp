#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/backup.h"
#include "app/lib/setup.h"
#include "app/lib/state.h"
#include "core/backup/backup.h"
#include "core/backup/proof.h"
#include "core/backup/restore.h"
#include "core/ebook/import.h"
#include "core/runtime/runtime.h"
#include "core/store/db.h"
#include "core/store/pool.h"
#include "core/store/store.h"
#include "tests/app/lib/fake_app.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace app_lib_setup_restore_test {

namespace stdfs = std::filesystem;

void write_file(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class SetupRestoreTest : public ::testing::Test {
 protected:
  SetupRestoreTest() {
    data_ = dir_ / "data" / "com.velthorn.app.qa-restore";
    options_.identifier = "com.velthorn.app.qa-restore";
    options_.runtime = &rt_;
    options_.background_tasks = false;
    options_.secrets.storage = secret::KeyStorage::FileOnly;
    options_.env = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
  }

  // A library with one feed named `title`, staged as a restore of the live one.
  void stage_library_with_feed(const char* title) {
    const stdfs::path other = dir_ / "other";
    auto pool = store::open(other / "velthorn.db");
    ASSERT_TRUE(pool.ok());
    ASSERT_TRUE(store::pool::execute(*pool,
                                     "INSERT INTO feeds (url, title, created_at) VALUES (?, ?, 1)",
                                     std::string("https://b.test/f"), std::string(title))
                    .ok());
    pool->close();
    backup::ExportRequest request;
    request.data_dir = other;
    request.target = (dir_ / "b.tlbackup").string();
    request.app_version = "0.2.4";
    ASSERT_TRUE(backup::export_archive(rt_, request).ok());
    auto live = store::open(data_ / "velthorn.db");
    ASSERT_TRUE(live.ok());
    live->close();
    auto held = backup::restore::ImportLock::take(data_);
    ASSERT_TRUE(held.ok() && *held);
    auto staged = backup::restore::stage_import(rt_, data_, dir_ / "b.tlbackup", **held);
    ASSERT_TRUE(staged.ok()) << error::error_message(staged.error());
  }

  std::int64_t feeds_titled(testing_support::FakeApp& app, const char* title) {
    auto state = app.state<lib::AppState>();
    auto n = store::pool::query_value<std::int64_t>(
        state->store, "SELECT count(*) FROM feeds WHERE title = ?", std::string(title));
    return n.ok() ? *n : -1;
  }

  testing_support::TempDir dir_;
  stdfs::path data_;
  std::map<std::string, std::string> env_{{"XDG_DATA_HOME", (dir_ / "data").string()}};
  runtime::Runtime rt_;
  lib::SetupOptions options_;
};

TEST_F(SetupRestoreTest, StagedRestoreIsInPlaceBeforeTheStoreOpens) {
  stage_library_with_feed("Restored");
  testing_support::FakeApp app;
  ASSERT_EQ(lib::setup(app, options_), std::nullopt);
  EXPECT_EQ(feeds_titled(app, "Restored"), 1);
  EXPECT_FALSE(backup::restore::pending_exists(data_));
  EXPECT_TRUE(app.state<commands::backup::RestoreReport>()->text.empty());
}

// Every file below `dir` with its size.
std::map<std::string, std::uintmax_t> files_below(const stdfs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::end(it);
       it.increment(ec))
    if (it->is_regular_file()) out[stdfs::relative(it->path(), dir).string()] = it->file_size();
  return out;
}

// A backup made before a book was imported: the restored library owns none
// of the live book directories, which the first start would sweep away, and
// the way back would list a book whose files are gone.
TEST_F(SetupRestoreTest, ARestoreWithoutBooksKeepsTheReplacedLibrarysBooksWithIt) {
  std::string hash;
  {
    auto live = store::open(data_ / "velthorn.db");
    ASSERT_TRUE(live.ok());
    std::ifstream in(testing_support::fixtures_dir() + "/ebooks/pandoc_nav_ncx_cover.epub",
                     std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto imported = ebook::import_book(*live, data_ / "ebooks", ebook::kStoredEbookOrigin,
                                       "book.epub", bytes, std::nullopt);
    ASSERT_TRUE(imported.ok()) << error::error_message(imported.error());
    live->close();
    for (const auto& item : stdfs::directory_iterator(data_ / "ebooks"))
      hash = item.path().filename().string();
  }
  const auto book_files = files_below(data_ / "ebooks" / hash);
  ASSERT_FALSE(book_files.empty());
  stage_library_with_feed("Restored");
  {
    testing_support::FakeApp app;
    ASSERT_EQ(lib::setup(app, options_), std::nullopt);
    EXPECT_EQ(feeds_titled(app, "Restored"), 1);
    EXPECT_EQ(app.state<commands::backup::RestoreReport>()->text,
              commands::backup::books_kept_text(data_, 1));
  }
  const stdfs::path previous = data_ / ".tlbackup-previous";
  EXPECT_EQ(files_below(previous / "ebooks" / hash), book_files);

  // Going back finds the old library with its books whole: it owns every one
  // of them, so its own sweep removes none.
  auto back = store::open(previous / "velthorn.db");
  ASSERT_TRUE(back.ok()) << error::error_message(back.error());
  auto swept = ebook::sweep_unowned(*back, previous / "ebooks");
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(swept->books_removed, 0u);
  EXPECT_EQ(files_below(previous / "ebooks" / hash), book_files);
  back->close();
}

// An export killed with its process left its snapshot, a whole copy of the
// library, in the data directory: the next start removes it, and spares one
// of an export still running in another process.
TEST_F(SetupRestoreTest, AStartRemovesTheSnapshotsOfExportsWhoseProcessIsGone) {
  const stdfs::path gone = data_ / ".tlbackup-snapshot-999999999-1.db";
  const stdfs::path gone_journal = data_ / ".tlbackup-snapshot-999999999-1.db-journal";
  const stdfs::path running =
      data_ / (".tlbackup-snapshot-" + std::to_string(::getppid()) + "-1.db");
  for (const stdfs::path& file : {gone, gone_journal, running}) write_file(file, "copy");
  testing_support::FakeApp app;
  ASSERT_EQ(lib::setup(app, options_), std::nullopt);
  EXPECT_FALSE(stdfs::exists(gone));
  EXPECT_FALSE(stdfs::exists(gone_journal));
  EXPECT_TRUE(stdfs::exists(running));
}

// A second instance must not move the library from under the first one: the
// staged restore waits until one instance starts alone.
TEST_F(SetupRestoreTest, ASecondInstanceLeavesTheStagedRestoreWaiting) {
  auto first = std::make_unique<testing_support::FakeApp>();
  ASSERT_EQ(lib::setup(*first, options_), std::nullopt);
  stage_library_with_feed("Restored");
  {
    testing_support::FakeApp second;
    ASSERT_EQ(lib::setup(second, options_), std::nullopt);
    EXPECT_EQ(feeds_titled(second, "Restored"), 0);
    EXPECT_EQ(second.state<commands::backup::RestoreReport>()->text,
              commands::backup::kRestoreWaitsText);
  }
  EXPECT_TRUE(backup::restore::pending_exists(data_));
  EXPECT_EQ(feeds_titled(*first, "Restored"), 0);
  first.reset();
  testing_support::FakeApp alone;
  ASSERT_EQ(lib::setup(alone, options_), std::nullopt);
  EXPECT_EQ(feeds_titled(alone, "Restored"), 1);
  EXPECT_TRUE(alone.state<commands::backup::RestoreReport>()->text.empty());
}

TEST_F(SetupRestoreTest, BadStagingIsSetAsideAndReportedWhileTheOldDataOpen) {
  stage_library_with_feed("Restored");
  write_file(data_ / ".tlbackup-pending/restore.json", "not json");
  testing_support::FakeApp app;
  ASSERT_EQ(lib::setup(app, options_), std::nullopt);
  EXPECT_EQ(feeds_titled(app, "Restored"), 0);
  EXPECT_TRUE(app.state<commands::backup::RestoreReport>()->text.starts_with(
      "备份恢复失败，原数据已保留：JSON 序列化失败: "));
  EXPECT_FALSE(stdfs::exists(data_ / ".tlbackup-pending"));
}

TEST_F(SetupRestoreTest, AJournalThatCannotBeUndoneEndsTheStart) {
  write_file(data_ / ".tlbackup-previous/transaction.json", "[{\"name\":\"x\",\"existed\":true}]");
  testing_support::FakeApp app;
  EXPECT_EQ(lib::setup(app, options_),
            "备份恢复失败，原数据已保留，请重新打开应用：备份文件无效: 恢复事务日志损坏");
  EXPECT_TRUE(app.created.empty());
}

// A restored library that passed the import but still cannot open at start
// (here its folders table went missing) must not lock the user out: the start
// goes back to the library it replaced and says why.
TEST_F(SetupRestoreTest, RestoredLibraryThatCannotOpenGivesWayToThePreviousOne) {
  stage_library_with_feed("Restored");
  ASSERT_TRUE(store::pool::execute(*store::open(data_ / "velthorn.db"),
                                   "INSERT INTO feeds (url, title, created_at) VALUES (?, ?, 1)",
                                   std::string("https://a.test/f"), std::string("Kept"))
                  .ok());
  {
    store::db::OpenOptions raw;
    raw.create = false;
    auto staged = store::db::Connection::open((data_ / ".tlbackup-pending/data.db").string(), raw);
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(staged->exec_script("PRAGMA foreign_keys = OFF; DROP TABLE folders").ok());
  }
  {
    testing_support::FakeApp app;
    ASSERT_EQ(lib::setup(app, options_), std::nullopt);
    EXPECT_EQ(feeds_titled(app, "Kept"), 1);
    EXPECT_EQ(feeds_titled(app, "Restored"), 0);
    const std::string& report = app.state<commands::backup::RestoreReport>()->text;
    EXPECT_TRUE(
        report.starts_with("恢复的备份无法打开，已自动回到恢复前的数据：初始化官方公告订阅源失败"))
        << report;
    EXPECT_FALSE(app.created.empty());
  }
  EXPECT_FALSE(stdfs::exists(data_ / ".tlbackup-previous/committed.json"));
  EXPECT_FALSE(stdfs::exists(data_ / ".tlbackup-previous/transaction.json"));
  testing_support::FakeApp next;
  ASSERT_EQ(lib::setup(next, options_), std::nullopt);
  EXPECT_EQ(feeds_titled(next, "Kept"), 1);
  EXPECT_TRUE(next.state<commands::backup::RestoreReport>()->text.empty());
}

// One that opens but cannot store an article (its search index is random
// bytes, which "PRAGMA integrity_check" does not see) would fail every
// refresh and search on every start: it gives way to the previous one too.
TEST_F(SetupRestoreTest, RestoredLibraryThatCannotStoreAnArticleGivesWayToThePreviousOne) {
  stage_library_with_feed("Restored");
  ASSERT_TRUE(store::pool::execute(*store::open(data_ / "velthorn.db"),
                                   "INSERT INTO feeds (url, title, created_at) VALUES (?, ?, 1)",
                                   std::string("https://a.test/f"), std::string("Kept"))
                  .ok());
  {
    store::db::OpenOptions raw;
    raw.create = false;
    auto staged = store::db::Connection::open((data_ / ".tlbackup-pending/data.db").string(), raw);
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(staged
                    ->exec_script("UPDATE articles_fts_data SET block = randomblob(length(block))"
                                  " WHERE id > 1")
                    .ok());
  }
  testing_support::FakeApp app;
  ASSERT_EQ(lib::setup(app, options_), std::nullopt);
  EXPECT_EQ(feeds_titled(app, "Kept"), 1);
  EXPECT_EQ(feeds_titled(app, "Restored"), 0);
  const std::string& report = app.state<commands::backup::RestoreReport>()->text;
  EXPECT_TRUE(
      report.starts_with("恢复的备份无法打开，已自动回到恢复前的数据：恢复的数据库无法写入文章: "))
      << report;
  EXPECT_TRUE(backup::proof::probe_writes(app.state<lib::AppState>()->store).ok());
}

// A start cut between the journal and the commit: the next start puts the
// old library back and tells the user that the restore did not happen.
TEST_F(SetupRestoreTest, ARestoreCutBeforeItsCommitIsUndoneAndReported) {
  stage_library_with_feed("Restored");
  stdfs::create_directories(data_ / ".tlbackup-previous");
  stdfs::rename(data_ / "velthorn.db", data_ / ".tlbackup-previous/velthorn.db");
  stdfs::rename(data_ / ".tlbackup-pending/data.db", data_ / "velthorn.db");
  write_file(data_ / ".tlbackup-previous/transaction.json",
             backup::restore::journal_json({{"velthorn.db", true}}));
  testing_support::FakeApp app;
  ASSERT_EQ(lib::setup(app, options_), std::nullopt);
  EXPECT_EQ(feeds_titled(app, "Restored"), 0);
  EXPECT_EQ(app.state<commands::backup::RestoreReport>()->text, backup::restore::kInterruptedText);
}

// On a file system without locks the start goes on without the claim: the
// staged restore waits with its message, a journal is still undone.
TEST_F(SetupRestoreTest, WithoutFileLocksTheRestoreWaitsAndTheLibraryOpens) {
  options_.instance_lock = [](int, int) {
    errno = EOPNOTSUPP;
    return -1;
  };
  stage_library_with_feed("Restored");
  {
    testing_support::FakeApp app;
    ASSERT_EQ(lib::setup(app, options_), std::nullopt);
    EXPECT_EQ(feeds_titled(app, "Restored"), 0);
    EXPECT_EQ(app.state<commands::backup::RestoreReport>()->text, backup::restore::kNoLockText);
  }
  EXPECT_TRUE(backup::restore::pending_exists(data_));

  stdfs::create_directories(data_ / ".tlbackup-previous");
  stdfs::rename(data_ / "velthorn.db", data_ / ".tlbackup-previous/velthorn.db");
  write_file(data_ / ".tlbackup-previous/transaction.json",
             backup::restore::journal_json({{"velthorn.db", true}}));
  testing_support::FakeApp app;
  ASSERT_EQ(lib::setup(app, options_), std::nullopt);
  EXPECT_EQ(feeds_titled(app, "Restored"), 0);
  EXPECT_FALSE(stdfs::exists(data_ / ".tlbackup-previous/transaction.json"));
  EXPECT_EQ(app.state<commands::backup::RestoreReport>()->text, backup::restore::kInterruptedText);
}

}  // namespace app_lib_setup_restore_test
