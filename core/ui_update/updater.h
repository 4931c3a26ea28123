// The interface updater, one per process: open() decides at start which
// interface this run serves (built in, or a stored package verified again),
// and the operations below import, confirm, roll back and switch updates.
// Only the instance holding the lock on ui-updates/running.lock changes the
// state. Everything reaches the Updater through a SharedUpdater; the
// operations expect its lock held (SharedUpdater::with). See
// docs/ui_packages.md for the files and the trial start.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/ui_update/package.h"
#include "core/ui_update/state.h"

namespace ui_update {

inline constexpr std::chrono::seconds kWatchdogDelay{45};
inline constexpr std::uint64_t kMaxStoredPackageBytes = 20'971'520;

class Updater {
 public:
  Updater() = default;
  Updater(Updater&& other) noexcept;
  Updater& operator=(Updater&& other) noexcept;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  ~Updater();

  int lock_fd = -1;  // running.lock, held open while the process lives; -1: not ours
  std::filesystem::path dir;
  std::string shell_version;
  std::string public_key;  // trimmed
  state::Lifecycle lifecycle;
  std::shared_ptr<const package::VerifiedPackage> running;
  bool restart_required = false;
};

struct UiUpdateStatus {
  bool enabled = false;
  std::string shell_version;
  std::string bundled_version;
  std::string active_version;
  std::optional<std::string> pending_version;
  std::optional<std::string> rollback_reason;
  std::uint64_t running_revision = 0;
  bool restart_required = false;
  bool can_rollback = false;
};

// The process-wide cell over an optional Updater, with the one lock that
// guards it. The running package is also published on a lock of its own, so
// that serving an asset never waits for an import or a check in progress.
class SharedUpdater {
 public:
  // Runs `body` on the cell under the lock and publishes the running package
  // afterwards. A body that throws breaks the lock for the rest of the
  // process: later calls fail with "poisoned lock: another task failed inside".
  template <class F>
  auto with(F&& body) -> Result<decltype(body(std::declval<std::optional<Updater>&>()))> {
    std::lock_guard lock(mu_);
    if (poisoned_) return Error::ui_update("poisoned lock: another task failed inside");
    try {
      if constexpr (std::is_void_v<decltype(body(cell_))>) {
        body(cell_);
        publish();
        return error::ok();
      } else {
        auto out = body(cell_);
        publish();
        return out;
      }
    } catch (...) {
      poisoned_ = true;
      publish();
      return Error::ui_update("poisoned lock: another task failed inside");
    }
  }

  struct Serving {
    bool broken = false;       // the lock is broken: serve nothing
    bool has_updater = false;  // set-up has stored the updater
    std::shared_ptr<const package::VerifiedPackage> running;
  };
  // What the asset provider serves now; never waits for the updater lock.
  Serving serving() const;

  // For tests: break the lock as a failing holder would.
  void test_only_poison();

 private:
  void publish();

  mutable std::mutex mu_;
  std::optional<Updater> cell_;  // Guarded by mu_
  bool poisoned_ = false;        // Guarded by mu_
  mutable std::mutex serving_mu_;
  Serving serving_;  // Guarded by serving_mu_
};

// flock without waiting: "另一个窗口正在管理更新 / Another instance is managing
// updates" when another holds it, else "无法初始化更新文件锁 / Cannot initialize
// update file lock: {system text}".
Result<void> lock_running_file(int fd);

// Never fails: a problem leaves updates off with its reason and the built-in
// interface running.
Updater open(const std::filesystem::path& dir, std::string_view shell_version,
             std::string_view key_text);

// The stored ui-{revision}.tlupdate of `installed`, verified in full.
Result<std::shared_ptr<const package::VerifiedPackage>> verify_stored_package(
    const Updater& updater, const state::Installed& installed);

Result<UiUpdateStatus> import_package(Updater& updater, std::span<const std::uint8_t> bytes);
UiUpdateStatus status(const Updater& updater);
Result<void> confirm_boot(Updater& updater, std::uint64_t revision);
Result<UiUpdateStatus> rollback(Updater& updater);
Result<UiUpdateStatus> set_enabled(Updater& updater, bool enabled);
// True when the window must reload because what runs has changed.
Result<bool> restore_after_timeout(Updater& updater);

// The start-up watchdog's body: waits kWatchdogDelay through `sleep`, then
// undoes an unconfirmed trial and calls `reload`; a failure is written to
// `err` as "UI rollback failed: {text}".
void startup_watchdog(SharedUpdater& shared,
                      const std::function<void(std::chrono::milliseconds)>& sleep,
                      const std::function<void()>& reload, std::FILE* err);

}  // namespace ui_update

template <>
struct json::Record<ui_update::UiUpdateStatus> {
  using T = ui_update::UiUpdateStatus;
  static constexpr std::string_view name = "UiUpdateStatus";
  static constexpr auto members = std::make_tuple(
      json::required("enabled", &T::enabled), json::required("shellVersion", &T::shell_version),
      json::required("bundledVersion", &T::bundled_version),
      json::required("activeVersion", &T::active_version),
      json::required("pendingVersion", &T::pending_version),
      json::required("rollbackReason", &T::rollback_reason),
      json::required("runningRevision", &T::running_revision),
      json::required("restartRequired", &T::restart_required),
      json::required("canRollback", &T::can_rollback));
};
