#include "core/backup/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "tests/support/temp_dir.h"

namespace core_backup_restore_test {

namespace stdfs = std::filesystem;
using backup::restore::Applied;

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file-system step after the first `limit` fails, as if the process had
// died there: nothing later reaches the disk.
class StoppingFileSystem : public backup::fs::FileSystem {
 public:
  explicit StoppingFileSystem(int limit) : limit_(limit) {}
  bool stopped() const { return stopped_; }

  Result<void> rename(const stdfs::path& from, const stdfs::path& to) override {
    TRY(step());
    return FileSystem::rename(from, to);
  }
  Result<void> remove_path(const stdfs::path& path) override {
    TRY(step());
    return FileSystem::remove_path(path);
  }
  Result<void> create_dirs(const stdfs::path& path) override {
    TRY(step());
    return FileSystem::create_dirs(path);
  }
  Result<void> write_atomic(const stdfs::path& target,
                            std::span<const std::uint8_t> bytes) override {
    TRY(step());
    return FileSystem::write_atomic(target, bytes);
  }
  Result<void> sync_dir(const stdfs::path& dir) override {
    TRY(step());
    return FileSystem::sync_dir(dir);
  }

 private:
  Result<void> step() {
    if (calls_++ < limit_) return error::ok();
    stopped_ = true;
    return Error::io("stopped at step " + std::to_string(limit_));
  }
  int limit_;
  int calls_ = 0;
  bool stopped_ = false;
};

class RestoreTest : public ::testing::Test {
 protected:
  stdfs::path d() const { return tmp_.path(); }
  stdfs::path pending() const { return d() / ".tlbackup-pending"; }
  stdfs::path previous() const { return d() / ".tlbackup-previous"; }

  // A live library with the database, its log, books and an uncollected hand-back.
  void make_live() {
    write_text(d() / "velthorn.db", "old db");
    write_text(d() / "velthorn.db-wal", "old wal");
    write_text(d() / "velthorn.db-shm", "old shm");
    write_text(d() / "ebooks/h1/a.epub", "old book");
    write_text(d() / "pending-localstorage.json", "{\"old\":\"1\"}");
  }
  // Two books of the live library: one the staged library owns too, one it does not.
  static inline const std::string kSharedBook = std::string(64, 'a');
  static inline const std::string kOldOnlyBook = std::string(64, 'b');
  void add_live_books() {
    write_text(d() / "ebooks" / kSharedBook / "book.pdf", "shared book");
    write_text(d() / "ebooks" / kOldOnlyBook / "res/c.png", "old only");
  }
  void make_staged(bool ebooks, bool local_storage, bool staged_books = true) {
    write_text(pending() / "data.db", "new db");
    write_text(pending() / "owned-books.json", "[\"" + kSharedBook + "\"]");
    if (staged_books) write_text(pending() / "ebooks/h2/b.txt", "new book");
    if (local_storage) write_text(pending() / "localstorage.json", "{\"new\":\"2\"}");
    backup::BackupManifest m{"tessaloom-backup", 1, "0.2.4", 1, {ebooks, local_storage}};
    write_text(pending() / "restore.json", backup::manifest_compact(m));
  }

  // Type, path and content of every live item (the .tlbackup-* bookkeeping left out).
  std::string tree() const {
    std::vector<std::string> lines;
    for (auto it = stdfs::recursive_directory_iterator(d()); it != stdfs::end(it); ++it) {
      const std::string rel = stdfs::relative(it->path(), d()).string();
      if (rel.starts_with(".tlbackup")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink()) {
        lines.push_back("L " + rel + " -> " + stdfs::read_symlink(it->path()).string());
      } else if (it->is_directory()) {
        lines.push_back("D " + rel);
      } else {
        lines.push_back("F " + rel + " = " + read_text(it->path()));
      }
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }

  // A start whose library opens: the restore, then its confirmation.
  Applied apply(backup::fs::FileSystem& fs = backup::fs::real()) {
    auto applied = backup::restore::apply_pending(d(), fs);
    EXPECT_TRUE(applied.ok()) << error::error_message(applied.error());
    if (applied.ok() && applied->awaiting_open) {
      EXPECT_TRUE(backup::restore::confirm_restored(d(), fs).ok());
    }
    return applied.ok() ? *applied : Applied{};
  }

  testing_support::TempDir tmp_;
};

TEST_F(RestoreTest, AppliesTheStagedLibraryAndMovesTheOldAside) {
  make_live();
  make_staged(true, true);
  EXPECT_EQ(apply().outcome, Applied::Outcome::kRestored);
  EXPECT_EQ(tree(),
            "D ebooks\nD ebooks/h2\nF ebooks/h2/b.txt = new book\n"
            "F pending-localstorage.json = {\"new\":\"2\"}\nF velthorn.db = new db\n");
  EXPECT_FALSE(stdfs::exists(pending()));
  EXPECT_EQ(read_text(previous() / "velthorn.db-wal"), "old wal");
  EXPECT_EQ(read_text(previous() / "ebooks/h1/a.epub"), "old book");
  EXPECT_FALSE(stdfs::exists(previous() / "committed.json"));
  EXPECT_FALSE(stdfs::exists(previous() / "transaction.json"));
  // Running it again is an ordinary start.
  EXPECT_EQ(apply().outcome, Applied::Outcome::kNothing);
}

TEST_F(RestoreTest, WithoutBooksTheLiveBooksStayAndTheHandBackGoes) {
  make_live();
  make_staged(false, false);
  EXPECT_EQ(apply().outcome, Applied::Outcome::kRestored);
  EXPECT_EQ(tree(),
            "D ebooks\nD ebooks/h1\nF ebooks/h1/a.epub = old book\nF velthorn.db = new db\n");
  EXPECT_EQ(read_text(previous() / "pending-localstorage.json"), "{\"old\":\"1\"}");
}

// The first start after a restore without books sweeps every book directory
// the restored library does not own: those of the old library go with it.
TEST_F(RestoreTest, WithoutBooksTheOldLibrarysOwnBooksGoWithIt) {
  make_live();
  add_live_books();
  write_text(d() / "ebooks" / std::string(64, 'c'), "a file, not a book directory");
  make_staged(false, false);
  const Applied applied = apply();
  EXPECT_EQ(applied.outcome, Applied::Outcome::kRestored);
  EXPECT_EQ(applied.books_kept, 1u);
  EXPECT_EQ(tree(), "D ebooks\nD ebooks/" + kSharedBook + "\nD ebooks/h1\nF ebooks/" + kSharedBook +
                        "/book.pdf = shared book\nF ebooks/" + std::string(64, 'c') +
                        " = a file, not a book directory\n" +
                        "F ebooks/h1/a.epub = old book\nF velthorn.db = new db\n");
  EXPECT_EQ(read_text(previous() / "ebooks" / kOldOnlyBook / "res/c.png"), "old only");
  EXPECT_EQ(read_text(previous() / "velthorn.db"), "old db");

  // A staging an older import made, without the list, moves no book.
  stdfs::remove_all(d());
  make_live();
  add_live_books();
  make_staged(false, false);
  stdfs::remove(pending() / "owned-books.json");
  EXPECT_EQ(apply().books_kept, 0u);
  EXPECT_TRUE(stdfs::exists(d() / "ebooks" / kOldOnlyBook / "res/c.png"));
}

TEST_F(RestoreTest, FirstRestoreOnAnEmptyProfileLeavesPreviousEmpty) {
  make_staged(true, false);
  EXPECT_EQ(apply().outcome, Applied::Outcome::kRestored);
  EXPECT_TRUE(stdfs::is_empty(previous()));
  EXPECT_EQ(read_text(d() / "velthorn.db"), "new db");
}

TEST_F(RestoreTest, NothingStagedOrIncompleteTouchesNothing) {
  make_live();
  const std::string before = tree();
  EXPECT_EQ(apply().outcome, Applied::Outcome::kNothing);
  write_text(pending() / "data.db", "half");
  EXPECT_EQ(apply().outcome, Applied::Outcome::kNothing);
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(stdfs::exists(pending() / "data.db"));
}

// A staged restore that cannot be applied must not block every later start.
TEST_F(RestoreTest, BadStagingIsSetAsideAndTheOldLibraryStays) {
  struct Row {
    const char* name;
    const char* restore_json;  // null: a valid manifest naming books the staging lacks
    const char* note_prefix;
  } rows[] = {
      {"unreadable manifest", "{\"format\":1}", "JSON 序列化失败: "},
      {"books missing", nullptr, "IO 错误: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(d());
    stdfs::create_directories(d());
    make_live();
    const std::string before = tree();
    make_staged(true, false, false);
    if (row.restore_json) write_text(pending() / "restore.json", row.restore_json);
    const Applied applied = apply();
    EXPECT_EQ(applied.outcome, Applied::Outcome::kSetAside);
    EXPECT_TRUE(applied.note.starts_with(row.note_prefix)) << applied.note;
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(stdfs::exists(pending()));
    EXPECT_FALSE(stdfs::exists(previous() / "transaction.json"));
    bool rejected = false;
    for (const auto& item : stdfs::directory_iterator(d()))
      rejected |= item.path().filename().string().starts_with(".tlbackup-rejected-");
    EXPECT_TRUE(rejected);
    EXPECT_EQ(apply().outcome, Applied::Outcome::kNothing);
  }
}

TEST_F(RestoreTest, CommittedMarkerFinishesTheCleanUpOnly) {
  write_text(d() / "velthorn.db", "restored");
  write_text(previous() / "committed.json", "[]");
  write_text(previous() / "velthorn.db", "old");
  write_text(pending() / "leftover", "x");
  EXPECT_EQ(apply().outcome, Applied::Outcome::kRestored);
  EXPECT_FALSE(stdfs::exists(pending()));
  EXPECT_FALSE(stdfs::exists(previous() / "committed.json"));
  EXPECT_EQ(read_text(previous() / "velthorn.db"), "old");
  EXPECT_EQ(read_text(d() / "velthorn.db"), "restored");
}

TEST_F(RestoreTest, JournalNamingAnotherItemIsRefusedAndKept) {
  write_text(previous() / "velthorn.db", "saved");
  write_text(d() / "velthorn.db", "half restored");
  write_text(previous() / "transaction.json",
             "[{\"existed\":true,\"name\":\"velthorn.db\",\"x\":0},"
             "{\"name\":\"../etc\",\"existed\":false}]");
  auto applied = backup::restore::apply_pending(d());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(error::error_message(applied.error()), "备份文件无效: 恢复事务日志损坏");
  EXPECT_EQ(read_text(d() / "velthorn.db"), "saved");
  EXPECT_TRUE(stdfs::exists(previous() / "transaction.json"));
}

TEST_F(RestoreTest, JournalTextForms) {
  const std::vector<backup::restore::Entry> entries = {{"velthorn.db", true},
                                                       {"pending-localstorage.json", false}};
  EXPECT_EQ(backup::restore::journal_json(entries),
            "[{\"name\":\"velthorn.db\",\"existed\":true},"
            "{\"name\":\"pending-localstorage.json\",\"existed\":false}]");
  for (const char* bad :
       {"{}", "[{\"name\":\"a\"}]", "[{\"name\":\"a\",\"name\":\"b\",\"existed\":true}]",
        "[{\"name\":1,\"existed\":true}]", "[{\"name\":\"a\",\"existed\":\"yes\"}]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(backup::restore::parse_journal(bad).ok());
  }
}

// Links where the restore removes things are removed as links: their targets keep
// their contents.
TEST_F(RestoreTest, LinksAreRemovedAsLinks) {
  testing_support::TempDir outside;
  write_text(outside / "keep/precious", "precious");
  make_live();
  stdfs::remove_all(d() / "ebooks");
  stdfs::create_directory_symlink(outside / "keep", d() / "ebooks");
  stdfs::create_directory_symlink(outside / "keep", previous());
  make_staged(true, false);
  EXPECT_EQ(apply().outcome, Applied::Outcome::kRestored);
  EXPECT_EQ(read_text(outside / "keep/precious"), "precious");
  EXPECT_TRUE(stdfs::is_symlink(previous() / "ebooks"));

  // A second restore empties the previous-data directory, which holds that link.
  make_staged(true, false);
  EXPECT_EQ(apply().outcome, Applied::Outcome::kRestored);
  EXPECT_EQ(read_text(outside / "keep/precious"), "precious");

  // A link in place of the staged restore is no staged restore, and cancelling removes the link.
  write_text(outside / "staged/restore.json", "{}");
  stdfs::create_directory_symlink(outside / "staged", pending());
  EXPECT_FALSE(backup::restore::pending_exists(d()));
  ASSERT_TRUE(backup::restore::remove_pending_dir(d()).ok());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(pending())));
  EXPECT_EQ(read_text(outside / "staged/restore.json"), "{}");
}

// The process dies after each step of the restore (the journal write, each rename, the
// commit, the clean-up); the next start must leave the old library or the new one.
TEST_F(RestoreTest, InterruptedAtEveryStepTheNextStartLeavesOldOrNew) {
  for (const bool ebooks : {true, false}) {
    std::string old_tree, new_tree;
    stdfs::remove_all(d());
    stdfs::create_directories(d());
    make_live();
    add_live_books();
    old_tree = tree();
    make_staged(ebooks, true);
    apply();
    new_tree = tree();
    ASSERT_NE(old_tree, new_tree);

    bool finished = false;
    int saw_old = 0, saw_new = 0;
    for (int step = 0; !finished && step < 100; ++step) {
      SCOPED_TRACE("ebooks " + std::to_string(ebooks) + ", stopped after step " +
                   std::to_string(step));
      stdfs::remove_all(d());
      stdfs::create_directories(d());
      make_live();
      add_live_books();
      write_text(previous() / "from an earlier restore", "x");
      make_staged(ebooks, true);
      StoppingFileSystem stopping(step);
      (void)backup::restore::apply_pending(d(), stopping);
      finished = !stopping.stopped();

      const bool cut_before_commit = stdfs::exists(previous() / "transaction.json");
      const Applied next = apply();
      // The user is told that the restore did not happen.
      if (cut_before_commit) {
        EXPECT_EQ(next.outcome, Applied::Outcome::kRolledBack);
        EXPECT_EQ(next.note, backup::restore::kInterruptedText);
      }
      const std::string after = tree();
      EXPECT_TRUE(after == old_tree || after == new_tree) << after;
      saw_old += after == old_tree;
      saw_new += after == new_tree;
      EXPECT_FALSE(stdfs::exists(previous() / "transaction.json"));
      EXPECT_FALSE(stdfs::exists(previous() / "committed.json"));
      EXPECT_FALSE(backup::restore::pending_exists(d())) << static_cast<int>(next.outcome);
      // And a third start changes nothing more.
      EXPECT_EQ(apply().outcome, Applied::Outcome::kNothing);
      EXPECT_EQ(tree(), after);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(saw_old, 0);
    EXPECT_GT(saw_new, 0);
  }
}

// A staging that cannot even be moved aside must not stop every later start.
TEST_F(RestoreTest, StagingThatCannotBeMovedAsideStillStartsWithTheOldData) {
  class NoRejectedRename : public backup::fs::FileSystem {
   public:
    Result<void> rename(const stdfs::path& from, const stdfs::path& to) override {
      if (to.filename().string().starts_with(".tlbackup-rejected-"))
        return Error::io("rename refused");
      return FileSystem::rename(from, to);
    }
  } no_rejected;
  make_live();
  const std::string before = tree();
  make_staged(true, false, false);
  const Applied applied = apply(no_rejected);
  EXPECT_EQ(applied.outcome, Applied::Outcome::kSetAside);
  EXPECT_NE(applied.note.find("无法移开待恢复备份：IO 错误: rename refused"), std::string::npos)
      << applied.note;
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(backup::restore::pending_exists(d()));
  EXPECT_EQ(apply(no_rejected).outcome, Applied::Outcome::kNothing);
}

// The clean-up of a committed restore failed, then the user imported another
// backup: the next start applies that one instead of deleting it.
TEST_F(RestoreTest, ImportAfterAFailedCleanUpIsAppliedNotDeleted) {
  write_text(d() / "velthorn.db", "restored once");
  write_text(previous() / "committed.json", "[]");
  make_staged(false, false);
  EXPECT_EQ(apply().outcome, Applied::Outcome::kRestored);
  EXPECT_EQ(read_text(d() / "velthorn.db"), "new db");
  EXPECT_EQ(read_text(previous() / "velthorn.db"), "restored once");
  EXPECT_FALSE(stdfs::exists(pending()));
  EXPECT_FALSE(stdfs::exists(previous() / "committed.json"));

  // The spent staging of the committed restore (no database left) still goes.
  write_text(previous() / "committed.json", "[]");
  write_text(pending() / "restore.json", "{}");
  EXPECT_FALSE(backup::restore::pending_exists(d()));
  EXPECT_EQ(apply().outcome, Applied::Outcome::kRestored);
  EXPECT_FALSE(stdfs::exists(pending()));
}

// Each leftover can hold a whole library: listed with its size, and removed
// except what another process or an unfinished restore still uses.
TEST_F(RestoreTest, LeftoversAreListedWithTheirSizeAndRemoved) {
  make_live();
  write_text(d() / ".tlbackup-restore-11/data.db", "0123456789");
  write_text(d() / ".tlbackup-restore-11/ebooks/h/b.txt", "ab");
  write_text(d() / ".tlbackup-rejected-12/data.db", "12345");
  const std::string mine = ".tlbackup-snapshot-" + std::to_string(::getpid()) + "-13.db";
  write_text(d() / mine, "abc");
  // Process 1 always runs: its export is still under way.
  write_text(d() / ".tlbackup-snapshot-1-14.db", "abcd");
  write_text(pending() / "restore.json", "{}");  // spent: its database was moved in
  write_text(previous() / "velthorn.db", "old library");
  using backup::restore::Leftover;
  const std::vector<Leftover> all = {
      {".tlbackup-pending", "pending", 2},           {".tlbackup-previous", "previous", 11},
      {".tlbackup-rejected-12", "rejected", 5},      {".tlbackup-restore-11", "restore", 12},
      {".tlbackup-snapshot-1-14.db", "snapshot", 4}, {mine, "snapshot", 3}};
  EXPECT_EQ(backup::restore::list_leftovers(d()), all);

  const std::string live = tree();
  auto held = backup::restore::ImportLock::take(d());
  ASSERT_TRUE(held.ok() && *held);
  ASSERT_TRUE(backup::restore::remove_leftovers(d(), **held).ok());
  // The library the last restore replaced goes only when asked for by itself.
  EXPECT_EQ(backup::restore::list_leftovers(d()),
            (std::vector<Leftover>{{".tlbackup-previous", "previous", 11},
                                   {".tlbackup-snapshot-1-14.db", "snapshot", 4}}));
  EXPECT_EQ(read_text(previous() / "velthorn.db"), "old library");
  auto removed = backup::restore::remove_previous(d(), **held);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(stdfs::exists(previous()));
  EXPECT_EQ(backup::restore::list_leftovers(d()),
            (std::vector<Leftover>{{".tlbackup-snapshot-1-14.db", "snapshot", 4}}));
  EXPECT_EQ(tree(), live);

  // A previous library whose restore is not finished is no leftover; nor is a staged restore.
  write_text(previous() / "velthorn.db", "old library");
  write_text(previous() / "committed.json", "[]");
  make_staged(false, false);
  EXPECT_EQ(backup::restore::list_leftovers(d()),
            (std::vector<Leftover>{{".tlbackup-snapshot-1-14.db", "snapshot", 4}}));
  removed = backup::restore::remove_previous(d(), **held);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  EXPECT_EQ(read_text(previous() / "velthorn.db"), "old library");
}

// Only a process holding the instance lock alone may move the library; one
// that waits for it gets it once the others end.
TEST(InstanceClaimTest, AloneOnlyWithoutOtherHoldersAndAfterTheyEnd) {
  testing_support::TempDir dir;
  using backup::restore::InstanceClaim;
  auto first = InstanceClaim::take(dir.path());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->sole());
  ASSERT_TRUE(first->share().ok());
  EXPECT_FALSE(first->sole());
  auto second = InstanceClaim::take(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->sole());

  auto waiting = std::async(std::launch::async, [&] {
    auto claim = InstanceClaim::take(dir.path(), std::chrono::seconds(20));
    return claim.ok() && claim->sole();
  });
  {
    InstanceClaim ending_first = std::move(*first);
    InstanceClaim ending_second = std::move(*second);
  }
  EXPECT_TRUE(waiting.get());
}

// The start after a cut is itself cut at every step of its rollback, and the
// start after that must still leave the old library or the new one.
TEST_F(RestoreTest, RollbackCutPartWayIsFinishedByTheNextStart) {
  make_live();
  const std::string old_tree = tree();
  make_staged(true, true);
  apply();
  const std::string new_tree = tree();

  int partial_rollbacks = 0;
  for (int first = 0; first < 100; ++first) {
    bool first_finished = false;
    for (int second = 0; second < 100; ++second) {
      SCOPED_TRACE("cut after step " + std::to_string(first) + ", then after step " +
                   std::to_string(second));
      stdfs::remove_all(d());
      stdfs::create_directories(d());
      make_live();
      make_staged(true, true);
      StoppingFileSystem cut(first);
      (void)backup::restore::apply_pending(d(), cut);
      first_finished = !cut.stopped();
      const bool journal_left = stdfs::exists(previous() / "transaction.json");
      if (!journal_left) break;  // nothing to roll back after this cut
      const std::string cut_tree = tree();

      StoppingFileSystem cut_again(second);
      (void)backup::restore::apply_pending(d(), cut_again);
      const std::string between = tree();
      // Progress that stopped short of the end: a rollback cut part-way.
      partial_rollbacks += cut_again.stopped() && between != cut_tree;
      apply();
      const std::string after = tree();
      EXPECT_TRUE(after == old_tree || after == new_tree) << after;
      EXPECT_FALSE(stdfs::exists(previous() / "transaction.json"));
      EXPECT_FALSE(backup::restore::pending_exists(d()));
      if (!cut_again.stopped()) break;
    }
    if (first_finished) break;
  }
  EXPECT_GT(partial_rollbacks, 0);
}

// Sets or clears the immutable flag; false when this process may not.
bool set_immutable(const stdfs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Counts the renames and fails the chosen step with the chosen errno.
class BlockedFileSystem : public backup::fs::FileSystem {
 public:
  enum class Step { kNone, kCheck, kCreateDirs, kJournal };
  BlockedFileSystem(Step step, int err) : step_(step), err_(err) {}
  int renames = 0;

  Result<void> rename(const stdfs::path& from, const stdfs::path& to) override {
    ++renames;
    return FileSystem::rename(from, to);
  }
  Result<void> check_movable(const stdfs::path& path) override {
    if (step_ == Step::kCheck && path.parent_path().filename() == ".tlbackup-pending")
      return Error::io_errno("move out of " + path.parent_path().string(), err_);
    return FileSystem::check_movable(path);
  }
  Result<void> create_dirs(const stdfs::path& path) override {
    if (step_ == Step::kCreateDirs) return Error::io_errno("create " + path.string(), err_);
    return FileSystem::create_dirs(path);
  }
  Result<void> write_atomic(const stdfs::path& target,
                            std::span<const std::uint8_t> bytes) override {
    if (step_ == Step::kJournal) return Error::io_errno("write " + target.string(), err_);
    return FileSystem::write_atomic(target, bytes);
  }

 private:
  Step step_;
  int err_;
};

// A staging that cannot leave its directory, or a disk too full for the
// journal: the restore waits with its message, the live library is never
// moved out and back, and the restore goes through once the block lifts.
TEST_F(RestoreTest, BlockedRestoreWaitsWithoutTouchingTheLiveLibrary) {
  using Step = BlockedFileSystem::Step;
  struct Row {
    const char* name;
    Step step;
    int err;
    bool immutable;  // the real flag on the staging directory
  };
  std::vector<Row> rows = {
      {"staging read-only", Step::kCheck, EROFS, false},
      {"staging not writable", Step::kCheck, EACCES, false},
      {"disk full for the previous directory", Step::kCreateDirs, ENOSPC, false},
      {"disk full for the journal", Step::kJournal, ENOSPC, false},
      {"quota full for the journal", Step::kJournal, EDQUOT, false},
  };
  // Root may set the real flag here; where it may not, the rows above stand in.
  stdfs::create_directories(d() / "probe");
  if (set_immutable(d() / "probe", true)) {
    set_immutable(d() / "probe", false);
    rows.push_back({"staging immutable", Step::kNone, 0, true});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(d());
    stdfs::create_directories(d());
    make_live();
    write_text(previous() / "velthorn.db", "from the restore before");
    const std::string before = tree();
    make_staged(true, true);
    if (row.immutable) {
      ASSERT_TRUE(set_immutable(pending(), true));
    }
    BlockedFileSystem blocked(row.step, row.err);
    const Applied applied = apply(blocked);
    if (row.immutable) set_immutable(pending(), false);
    EXPECT_EQ(applied.outcome, Applied::Outcome::kWaiting);
    EXPECT_TRUE(applied.note.starts_with(backup::restore::kWaitingPrefix)) << applied.note;
    EXPECT_NE(applied.note.find(row.immutable ? std::strerror(EPERM) : std::strerror(row.err)),
              std::string::npos)
        << applied.note;
    EXPECT_EQ(blocked.renames, 0);
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(backup::restore::pending_exists(d()));
    EXPECT_FALSE(stdfs::exists(previous() / "transaction.json"));
    if (row.step == Step::kCheck || row.immutable) {
      EXPECT_EQ(read_text(previous() / "velthorn.db"), "from the restore before");
      EXPECT_NE(applied.note.find("IO 错误: "), std::string::npos);
    }
    if (row.step == Step::kJournal && row.err == ENOSPC) {
      EXPECT_NE(applied.note.find(error::kDiskFullText), std::string::npos) << applied.note;
    }

    // The block lifted: the next start restores.
    EXPECT_EQ(apply().outcome, Applied::Outcome::kRestored);
    EXPECT_EQ(read_text(d() / "velthorn.db"), "new db");
  }
}

// A restored library that cannot be opened is swapped back for the one it
// replaced, and a cut at any step of that leaves the old library after the
// next start that still cannot open the restored one.
TEST_F(RestoreTest, RevertOfAnUnopenableRestoreLeavesTheOldLibraryAtEveryCut) {
  for (const bool ebooks : {true, false}) {
    stdfs::remove_all(d());
    stdfs::create_directories(d());
    make_live();
    add_live_books();
    const std::string old_tree = tree();
    bool finished = false;
    for (int step = 0; !finished && step < 100; ++step) {
      SCOPED_TRACE("ebooks " + std::to_string(ebooks) + ", revert cut after step " +
                   std::to_string(step));
      stdfs::remove_all(d());
      stdfs::create_directories(d());
      make_live();
      add_live_books();
      make_staged(ebooks, true);
      auto applied = backup::restore::apply_pending(d());
      ASSERT_TRUE(applied.ok());
      ASSERT_TRUE(applied->awaiting_open);
      StoppingFileSystem cut(step);
      auto reverted = backup::restore::revert_restored(d(), cut);
      finished = !cut.stopped();
      if (finished) {
        ASSERT_TRUE(reverted.ok()) << error::error_message(reverted.error());
      }
      // The next start: the restored library, if still in place, still fails to open.
      auto next = backup::restore::apply_pending(d());
      ASSERT_TRUE(next.ok()) << error::error_message(next.error());
      if (next->awaiting_open) {
        ASSERT_TRUE(backup::restore::revert_restored(d()).ok());
      }
      EXPECT_EQ(tree(), old_tree);
      EXPECT_FALSE(stdfs::exists(previous() / "transaction.json"));
      EXPECT_FALSE(stdfs::exists(previous() / "committed.json"));
      EXPECT_EQ(apply().outcome, Applied::Outcome::kNothing);
    }
    EXPECT_TRUE(finished);
    // The restored library is kept aside, not deleted.
    bool kept = false;
    for (const auto& item : stdfs::directory_iterator(d()))
      if (item.path().filename().string().starts_with(".tlbackup-rejected-"))
        kept |= read_text(item.path() / "velthorn.db") == "new db";
    EXPECT_TRUE(kept);
  }
}

// A restorer that dies holding the claim alone leaves its journal; a start
// that waited behind it must hold the directory alone (and so undo the
// journal itself), never share it and open a half-moved library.
TEST(InstanceClaimTest, ConcurrentStartBehindADyingRestorerHoldsTheJournalAlone) {
  testing_support::TempDir dir;
  using backup::restore::InstanceClaim;
  auto restorer = std::make_unique<InstanceClaim>(*InstanceClaim::take(dir.path()));
  ASSERT_TRUE(restorer->sole());
  write_text(dir.path() / ".tlbackup-previous/transaction.json", "[]");
  // The later start tells when it has found the lock held.
  static std::promise<void> refused;
  refused = std::promise<void>();
  auto waiting = std::async(std::launch::async, [&] {
    auto claim = InstanceClaim::take(dir.path(), {}, [](int fd, int op) {
      const int rc = ::flock(fd, op);
      static bool told = false;
      if (rc != 0 && !told) {
        told = true;
        const int err = errno;
        refused.set_value();
        errno = err;
      }
      return rc;
    });
    return claim.ok() && claim->sole();
  });
  refused.get_future().wait();
  restorer.reset();  // the restorer dies; its journal stays
  EXPECT_TRUE(waiting.get());

  // Without locks on the file system the claim holds nothing and says so.
  auto no_locks = InstanceClaim::take(dir.path(), {}, [](int, int) {
    errno = ENOLCK;
    return -1;
  });
  ASSERT_TRUE(no_locks.ok());
  EXPECT_FALSE(no_locks->locked());
  EXPECT_FALSE(no_locks->sole());
  EXPECT_TRUE(no_locks->share().ok());
}

}  // namespace core_backup_restore_test
