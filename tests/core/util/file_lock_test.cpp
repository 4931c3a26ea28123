/*
 * Covers two helpers: advisory locking through separately opened descriptors, and judging from a
 * name with an embedded pid whether its process still runs. The lock test is one sequence in which
 * each step relies on the holds left by earlier ones.
 */
#include "core/util/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/util/pid_name.h"
#include "tests/support/temp_dir.h"

namespace core_util_file_lock_test {
namespace {

namespace lock = util::file_lock;
using Outcome = lock::Attempt::Outcome;

// Owns the descriptor and closes it at scope end. Copying one would close the same number twice.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// Two opens of one file conflict as two processes would; shared holds
// coexist, and closing the holder frees the file.
TEST(FileLockTest, OpensConflictAsProcessesWouldAndCloseReleases) {
  testing_support::TempDir dir;
  const auto path = dir / "x.lock";
  Fd a{lock::open_lock_file(path).value()};
  Fd b{lock::open_lock_file(path).value()};
  EXPECT_EQ(lock::try_lock(a.fd, lock::Mode::kShared).outcome, Outcome::kTaken);
  EXPECT_EQ(lock::try_lock(b.fd, lock::Mode::kShared).outcome, Outcome::kTaken);
  // The shared hold on a blocks this, even though b has a shared hold of its own.
  const lock::Attempt refused = lock::try_lock(b.fd, lock::Mode::kExclusive);
  EXPECT_EQ(refused.outcome, Outcome::kBusy);
  EXPECT_NE(refused.error, 0);
  {
    Fd c{lock::open_lock_file(path).value()};
    EXPECT_EQ(lock::try_lock(c.fd, lock::Mode::kShared).outcome, Outcome::kTaken);
  }
  ::close(a.fd);
  // Keeps the destructor from closing the old number again, which could by then belong to another
  // open file.
  a.fd = -1;
  // With a and c closed, b is the sole holder, and its own shared hold does not stop the change to
  // exclusive.
  EXPECT_EQ(lock::try_lock(b.fd, lock::Mode::kExclusive).outcome, Outcome::kTaken);
  const lock::Attempt bad = lock::try_lock(-1, lock::Mode::kExclusive);
  EXPECT_EQ(bad.outcome, Outcome::kFailed);
  EXPECT_EQ(bad.error, EBADF);
}

TEST(FileLockTest, ALinkIsNotOpenedAsTheLockFile) {
  testing_support::TempDir dir;
  // The link dangles, so an open that followed it and created the file would make "elsewhere"
  // appear.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "x.lock");
  EXPECT_FALSE(lock::open_lock_file(dir / "x.lock").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(PidNameTest, TellsWhoseANameIs) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an exited child still occupies its pid as a zombie; waiting first lets the
  // kGone case hold.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string self = std::to_string(::getpid()), parent = std::to_string(::getppid());
  using util::pid_name::Owner;
  const struct {
    std::string name;
    Owner owner;
  } cases[] = {
      {"up-" + self + "-ab", Owner::kThisProcess},
      {"up-" + parent + "-ab", Owner::kRunning},
      {"up-" + std::to_string(child) + "-ab", Owner::kGone},
      {"up-" + self, Owner::kUnreadable},        // no dash after the pid
      {"up--ab", Owner::kUnreadable},            // no pid
      {"up-0-ab", Owner::kUnreadable},           // no process is 0
      {"up-12a-ab", Owner::kUnreadable},         // not decimal
      {"up-1234567890-ab", Owner::kUnreadable},  // longer than any pid
      {"down-" + parent + "-ab", Owner::kUnreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(util::pid_name::owner_of(c.name, "up-"), c.owner) << c.name;
}

}  // namespace
}  // namespace core_util_file_lock_test
