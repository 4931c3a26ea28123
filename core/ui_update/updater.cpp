/*
 * Manages the installed interface package from opening the update directory to import,
 * confirmation, roll-back and switching off. `lifecycle` is the recorded plan and `running` the
 * verified package held in memory; import, rollback and set_enabled change only the plan, which
 * takes effect at a restart, while the startup timeout replaces both. After opening, each change
 * is made on a copy, saved, and only then moved into the live record, so a failed save leaves
 * memory as it was. The lock on running.lock, held through lock_fd, marks the instance that may
 * write.
 */
#include "core/ui_update/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/store/store.h"
#include "core/ui_update/compat.h"
#include "core/util/file_lock.h"

namespace ui_update {
namespace {

constexpr std::string_view kNotThisInstance =
    "当前实例无法写入更新 / Updates are unavailable in this instance";

Error fail(std::string text) { return Error::ui_update(std::move(text)); }
// The system's words for `err`, carrying it.
Error os_fail(int err) { return fail(std::strerror(err)).with_errno(err); }

// Blank text gives an empty string. Past that test a non-blank character exists, so the search
// from the end must find one too.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return std::string(text.substr(start, text.find_last_not_of(kBlank) - start + 1));
}

// Revision 8 is stored as "ui-8.tlupdate". Import and later verification both get the name here,
// so changing it would orphan packages already stored.
std::filesystem::path package_file(const Updater& updater, std::uint64_t revision) {
  return updater.dir / ("ui-" + std::to_string(revision) + ".tlupdate");
}

// Reads exactly the size that fstat reported: bytes appended later are ignored, and a file that
// shrinks meanwhile is an error.
Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(fd);
    return os_fail(err);
  }
  // Checked before the buffer is allocated, so a huge file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStoredPackageBytes) {
    ::close(fd);
    return fail("Package is too large");
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An early end of file returns 0 and sets no errno, so EIO stands in for it.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return os_fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Assigns to a fresh object, so lock_fd must start out negative; otherwise the assignment would
// close a descriptor this object never owned.
Updater::Updater(Updater&& other) noexcept { *this = std::move(other); }

Updater& Updater::operator=(Updater&& other) noexcept {
  if (this == &other) return *this;
  // Closing the old descriptor also gives up the file lock held through it.
  if (lock_fd >= 0) ::close(lock_fd);
  // The source is left with -1, so just one object closes the descriptor. A second close could hit
  // an unrelated file that had got the same number.
  lock_fd = std::exchange(other.lock_fd, -1);
  dir = std::move(other.dir);
  shell_version = std::move(other.shell_version);
  public_key = std::move(other.public_key);
  lifecycle = std::move(other.lifecycle);
  running = std::move(other.running);
  restart_required = other.restart_required;
  return *this;
}

Updater::~Updater() {
  if (lock_fd >= 0) ::close(lock_fd);
}

// Takes serving_mu_ and not mu_, so a reader does not wait for a command that holds mu_.
SharedUpdater::Serving SharedUpdater::serving() const {
  std::lock_guard lock(serving_mu_);
  return serving_;
}

// Call with mu_ held, because it reads cell_ and poisoned_. The copy is built first, and
// serving_mu_ is taken after mu_ and only to put the copy in place.
void SharedUpdater::publish() {
  Serving now;
  now.broken = poisoned_;
  now.has_updater = cell_.has_value();
  // A broken updater publishes no package, even if one was running.
  if (!poisoned_ && cell_) now.running = cell_->running;
  std::lock_guard lock(serving_mu_);
  serving_ = std::move(now);
}

void SharedUpdater::test_only_poison() {
  std::lock_guard lock(mu_);
  poisoned_ = true;
  publish();
}

// Tries once, without waiting for another instance to finish. The descriptor stays the caller's,
// which closes it on failure.
Result<void> lock_running_file(int fd) {
  namespace lock = util::file_lock;
  const lock::Attempt got = lock::try_lock(fd, lock::Mode::kExclusive);
  if (got.outcome == lock::Attempt::Outcome::kTaken) return error::ok();
  if (got.outcome == lock::Attempt::Outcome::kBusy)
    return Error::ui_update_paired("另一个窗口正在管理更新 / Another instance is managing updates");
  return Error::ui_update_paired(
      std::string("无法初始化更新文件锁 / Cannot initialize update file lock: ") +
      std::strerror(got.error));
}

// The file is verified anew on each load, since it may have changed on disk after the import.
Result<std::shared_ptr<const package::VerifiedPackage>> verify_stored_package(
    const Updater& updater, const state::Installed& installed) {
  const std::string bytes = TRY(read_file(package_file(updater, installed.revision)));
  package::VerifiedPackage verified = TRY(package::verify_package(
      as_bytes(bytes), updater.public_key, updater.shell_version, compat::kApiLevel));
  // A package that verifies may still be a different one stored under this name, so it must also
  // match the record.
  if (verified.manifest.revision != installed.revision ||
      verified.manifest.version != installed.version)
    return fail("Package metadata does not match state");
  return std::make_shared<const package::VerifiedPackage>(std::move(verified));
}

namespace {

// Steps 2 to 10 of opening; a failure goes back to open() with its text.
Result<void> open_steps(Updater& updater) {
  // Private like the rest of the data directory, which this may create first.
  if (auto made = store::create_private_dirs(updater.dir); !made.ok())
    return Error::ui_update(made.error().text()).caused_by(made.error());
  const std::filesystem::path lock_path = updater.dir / "running.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return os_fail(errno);
  if (auto locked = lock_running_file(fd); !locked.ok()) {
    ::close(fd);
    return locked;
  }
  // The updater owns the descriptor from here on. If a later step fails, the lock stays held until
  // the updater is destroyed.
  updater.lock_fd = fd;
  // Loaded only once the lock is held, so the record is not read while another holder of the lock
  // is rewriting it.
  updater.lifecycle = state::load(updater.dir);
  const compat::Version shell = TRY(compat::parse(updater.shell_version));

  state::Lifecycle& life = updater.lifecycle;
  bool retired = false;
  // A 2.0.0 program drops an active 1.9.3; otherwise the older package would hide the newer
  // bundled interface.
  if (life.active && state::is_older_than_shell(shell, life.active->version)) {
    life.active.reset();
    // The trial belonged to the dropped package. Left set, it would make start_pending roll back
    // and throw away a pending package as well.
    life.trial = false;
    retired = true;
  }
  if (life.pending && state::is_older_than_shell(shell, life.pending->version)) {
    life.pending.reset();
    retired = true;
  }
  // Dropped too, or a later roll-back could bring it back. It was not in use, so no reason is
  // recorded for it.
  if (life.previous && state::is_older_than_shell(shell, life.previous->version))
    life.previous.reset();
  if (retired)
    life.rollback_reason =
        "安装新版后已使用更新的内置界面 / Using the newer bundled UI after upgrading";

  // Comes after the outdated packages are removed, so none of them can be promoted or restored.
  if (auto serve = state::start_pending(life)) {
    auto verified = verify_stored_package(updater, *serve);
    if (verified.ok()) {
      updater.running = std::move(*verified);
    } else {
      // This makes the previous package active, and it gets one try of its own. If it fails as
      // well, active is cleared and the bundled interface is used.
      state::roll_back(life, "资源包不可用，已恢复 / Update rejected: " + verified.error().text());
      if (life.active) {
        auto earlier = verify_stored_package(updater, *life.active);
        if (earlier.ok()) {
          updater.running = std::move(*earlier);
        } else {
          life.active.reset();
        }
      }
    }
  }
  // The trial flag must be on disk before the new interface runs; only then does the next start
  // notice that it was never confirmed.
  return state::save(life, updater.dir);
}

}  // namespace

Updater open(const std::filesystem::path& dir, std::string_view shell_version,
             std::string_view key_text) {
  Updater updater;
  updater.dir = dir;
  updater.shell_version = std::string(shell_version);
  updater.public_key = trimmed(key_text);
  if (auto opened = open_steps(updater); !opened.ok()) {
    // May already be set, since the save comes last. A package whose trial could not be recorded
    // must not be served.
    updater.running.reset();
    // Changed in memory only: nothing is written here, so the stored setting is read again at the
    // next start.
    updater.lifecycle.enabled = false;
    updater.lifecycle.rollback_reason =
        "小更新暂不可用，使用内置界面 / Using bundled UI: " + opened.error().text();
  }
  return updater;
}

UiUpdateStatus status(const Updater& updater) {
  UiUpdateStatus out;
  out.enabled = updater.lifecycle.enabled;
  out.shell_version = updater.shell_version;
  out.bundled_version = updater.shell_version;
  // Taken from `running`, not lifecycle.active, which may already name the package for the next
  // start.
  out.active_version = updater.running ? updater.running->manifest.version : updater.shell_version;
  if (updater.lifecycle.pending) out.pending_version = updater.lifecycle.pending->version;
  out.rollback_reason = updater.lifecycle.rollback_reason;
  // 0 stands for the bundled interface, as it does in confirm_boot.
  out.running_revision = updater.running ? updater.running->manifest.revision : 0;
  out.restart_required = updater.restart_required;
  out.can_rollback = updater.running != nullptr || updater.lifecycle.pending.has_value();
  return out;
}

Result<UiUpdateStatus> import_package(Updater& updater, std::span<const std::uint8_t> bytes) {
  if (updater.lock_fd < 0) return Error::ui_update_paired(std::string(kNotThisInstance));
  const package::VerifiedPackage verified = TRY(
      package::verify_package(bytes, updater.public_key, updater.shell_version, compat::kApiLevel));
  state::Lifecycle next = updater.lifecycle;
  TRY(state::accept(next, {verified.manifest.version, verified.manifest.revision}));
  // The package is stored before the record that names it. A crash between the two leaves an
  // unused file, not a record that points to a missing one.
  TRY(state::replace_file(updater.dir, "package.tmp",
                          package_file(updater, verified.manifest.revision).filename().string(),
                          bytes));
  TRY(state::save(next, updater.dir));
  updater.lifecycle = std::move(next);
  updater.restart_required = true;
  return status(updater);
}

Result<void> confirm_boot(Updater& updater, std::uint64_t revision) {
  const std::uint64_t running = updater.running ? updater.running->manifest.revision : 0;
  // Refuses a late confirmation: if 8 timed out and 7 was restored, a page of 8 that still reports
  // in must not count for 7.
  if (revision != running) return Error::ui_update_paired("界面版本已经改变 / UI revision changed");
  // A repeated confirmation finds no trial and writes nothing.
  if (updater.lifecycle.trial) {
    state::Lifecycle next = updater.lifecycle;
    next.trial = false;
    TRY(state::save(next, updater.dir));
    updater.lifecycle = std::move(next);
  }
  return error::ok();
}

Result<UiUpdateStatus> rollback(Updater& updater) {
  if (updater.lock_fd < 0) return Error::ui_update_paired(std::string(kNotThisInstance));
  state::Lifecycle next = updater.lifecycle;
  // With active 7 and pending 8, only 8 is cancelled and 7 stays. During a trial, or with nothing
  // pending, the active package itself gives way to the previous one.
  if (!next.pending || next.trial) {
    state::roll_back(next, "已准备恢复上一可用界面 / Previous working UI will load after restart");
  } else {
    next.pending.reset();
    next.rollback_reason = "已取消待更新界面 / Pending UI update cancelled";
  }
  TRY(state::save(next, updater.dir));
  updater.lifecycle = std::move(next);
  updater.restart_required = true;
  return status(updater);
}

Result<UiUpdateStatus> set_enabled(Updater& updater, bool enabled) {
  if (updater.lock_fd < 0) return Error::ui_update_paired(std::string(kNotThisInstance));
  state::Lifecycle next = updater.lifecycle;
  next.enabled = enabled;
  // A confirmed package stays recorded as active, and start_pending serves nothing while updates
  // are off. An unconfirmed one is given up at once.
  if (!enabled && next.trial)
    state::roll_back(
        next, "小更新已关闭，未确认的新界面已回退 / Updates disabled; unconfirmed UI discarded");
  TRY(state::save(next, updater.dir));
  updater.lifecycle = std::move(next);
  // Set for any package that runs, waits or is recorded as active, whichever way the switch was
  // moved.
  updater.restart_required = updater.lifecycle.pending.has_value() || updater.running != nullptr ||
                             updater.lifecycle.active.has_value();
  return status(updater);
}

// Returns true only if a trial was ended. Unlike rollback, it also swaps the running package, so a
// reload is enough and no restart is needed.
Result<bool> restore_after_timeout(Updater& updater) {
  if (!updater.lifecycle.trial) return false;
  if (updater.lock_fd < 0) return Error::ui_update_paired(std::string(kNotThisInstance));
  state::Lifecycle next = updater.lifecycle;
  state::roll_back(next,
                   "新界面启动超时，已自动恢复 / UI startup timed out; restored working version");
  // Kept in a local until the save has succeeded, so a failed save leaves both the record and the
  // running package unchanged.
  std::shared_ptr<const package::VerifiedPackage> running;
  if (next.active) {
    auto verified = verify_stored_package(updater, *next.active);
    if (verified.ok()) {
      running = std::move(*verified);
    } else {
      // The earlier package is unusable too, so `running` stays null and the bundled interface
      // takes over.
      next.active.reset();
    }
  }
  TRY(state::save(next, updater.dir));
  updater.lifecycle = std::move(next);
  updater.running = std::move(running);
  return true;
}

void startup_watchdog(SharedUpdater& shared,
                      const std::function<void(std::chrono::milliseconds)>& sleep,
                      const std::function<void()>& reload, std::FILE* err) {
  // Waits before taking the lock, so other commands are not held up during the delay.
  sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kWatchdogDelay));
  auto restored = shared.with([](std::optional<Updater>& cell) -> Result<bool> {
    if (!cell) return false;
    return restore_after_timeout(*cell);
  });
  // A broken lock: nothing more, as for an empty cell.
  if (!restored.ok()) return;
  // The second of three layers: the lock, the restore itself, and whether there was a trial to
  // end.
  if (!restored->ok()) {
    std::fprintf(err, "UI rollback failed: %s\n", restored->error().text().c_str());
    return;
  }
  // Runs after `with` has returned, outside the locked callback, and only when a trial was really
  // rolled back.
  if (**restored) reload();
}

}  // namespace ui_update
