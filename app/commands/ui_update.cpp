/*
 * Connects the interface updater to the page's commands and runs the start-up watchdog. The
 * updater sits in the app state behind a shared lock: the synchronous commands do their whole work
 * inside it through one helper, while the network tasks hand the shared object on without locking
 * it here. Errors from importing, checking and downloading get a Chinese lead before they reach
 * the page. The program release check needs no updater, only the deployment's sites and the
 * built-in version.
 */
#include "app/commands/ui_update.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/lib/deployment.h"
#include "core/ui_update/release_check.h"
#include "core/ui_update/remote.h"
#include "core/util/base64.h"
#include "core/version.h"
#include "shell/shell.h"

namespace commands::ui_updating {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

// Longest base64 text of a 20 MiB package: 20,971,520 * 4 / 3, plus 4.
constexpr std::size_t kMaxImportText = 27'962'030;

std::shared_ptr<ui_update::SharedUpdater> shared_of(const Invocation& inv) {
  return inv.context().app.state<ui_update::SharedUpdater>();
}

// Falls back to a default Deployment when none was registered. The fallback is static because a
// reference is returned. A registered one is not kept alive by that reference, since `d` is
// released on return: the app must go on owning it.
const lib::Deployment& deployment_of(const Invocation& inv) {
  static const lib::Deployment kNone;
  auto d = inv.context().app.state<lib::Deployment>();
  return d ? *d : kNone;
}

// The synchronous commands' lock pattern: the updater lock for the whole body.
template <class F>
Outcome with_updater(const Invocation& inv, F&& body) {
  // Two things can be absent: the shared object in the app state, or the updater inside its cell.
  // The cell can only be looked at under the lock, hence the second check within the callback.
  auto shared = shared_of(inv);
  if (!shared) return Outcome::failure("Updates are not initialized");
  auto outcome = shared->with([&](std::optional<ui_update::Updater>& cell) -> Outcome {
    if (!cell) return Outcome::failure("Updates are not initialized");
    return body(*cell);
  });
  // A failed outer Result comes from `with` itself; an error of the body already sits inside the
  // Outcome.
  return outcome.ok() ? std::move(*outcome) : Outcome::error(outcome.error());
}

// The page shows these texts as they come: an English check result gets the
// Chinese lead the backup import uses; a refusal that already pairs both
// languages (Reason::Paired) stays as it is.
constexpr std::string_view kPackageLead = "界面包无效: ";
constexpr std::string_view kCheckLead = "检查更新失败: ";
constexpr std::string_view kDownloadLead = "下载更新失败: ";

std::string led(std::string_view lead, std::string_view text) {
  return std::string(lead) + std::string(text);
}

// A success passes through unchanged. An error is turned into text first, because the lead has to
// be joined to the message before it becomes a failure.
template <class T>
Outcome led_outcome(std::string_view lead, const Result<T>& result) {
  if (result.ok()) return Outcome::from(result);
  const std::string text = error::error_message(result.error());
  return Outcome::failure(result.error().is(error::Reason::Paired) ? text : led(lead, text));
}

}  // namespace

void register_ui_update_commands(lib::CommandTable& table) {
  table.add("ui_update_status", Mode::Sync, [](Invocation& inv) {
    return with_updater(inv,
                        [](ui_update::Updater& u) { return Outcome::value(ui_update::status(u)); });
  });

  table.add("rollback_ui_update", Mode::Sync, [](Invocation& inv) {
    return with_updater(
        inv, [](ui_update::Updater& u) { return Outcome::from(ui_update::rollback(u)); });
  });

  table.add("confirm_ui_update_boot", Mode::Sync, [](Invocation& inv) {
    const std::uint64_t revision = ARG(inv.arg<std::uint64_t>("revision"));
    return with_updater(inv, [&](ui_update::Updater& u) {
      return Outcome::from(ui_update::confirm_boot(u, revision));
    });
  });

  table.add("set_ui_updates_enabled", Mode::Sync, [](Invocation& inv) {
    const bool enabled = ARG(inv.arg<bool>("enabled"));
    return with_updater(inv, [&](ui_update::Updater& u) {
      return Outcome::from(ui_update::set_enabled(u, enabled));
    });
  });

  table.add("import_ui_update", Mode::Sync, [](Invocation& inv) {
    const std::string text = ARG(inv.arg<std::string>("dataBase64"));
    // Bounded and decoded before the lock is taken.
    if (text.size() > kMaxImportText)
      return Outcome::failure(led(kPackageLead, "Update package is too large"));
    // Bad base64 is answered here, so import_package only ever sees decoded bytes.
    auto bytes = util::base64::decode(text);
    if (!bytes.ok()) return Outcome::failure(led(kPackageLead, "Invalid update file encoding"));
    return with_updater(inv, [&](ui_update::Updater& u) {
      return led_outcome(kPackageLead, ui_update::import_package(u, *bytes));
    });
  });

  // Not wrapped in with_updater: that would hold the updater lock for the whole network exchange
  // and block the synchronous commands, which wait for the same lock on the receiving thread.
  table.add("check_ui_update", Mode::Task, [](Invocation& inv) {
    auto shared = shared_of(inv);
    if (!shared) return Outcome::failure("更新未初始化 / Updates are not initialized");
    return led_outcome(kCheckLead,
                       ui_update::remote::check_ui_update(*shared, deployment_of(inv).updates));
  });

  table.add("download_ui_update", Mode::Task, [](Invocation& inv) {
    // The feed is an argument of the command; nothing here remembers the result of an earlier
    // check.
    const auto feed = ARG(inv.arg<ui_update::feed::SignedFeed>("feed"));
    auto shared = shared_of(inv);
    if (!shared) return Outcome::failure("更新未初始化 / Updates are not initialized");
    return led_outcome(kDownloadLead, ui_update::remote::download_ui_update(
                                          *shared, deployment_of(inv).updates, feed));
  });

  table.add("check_for_updates", Mode::Task, [](Invocation& inv) {
    return Outcome::from(
        ui_update::release_check::check_for_updates(deployment_of(inv).sites, version::kVersion));
  });
}

// Accepts the whole text or nothing: a sign, a blank or a trailing letter such as in "12a" gives
// none rather than a partial number.
std::optional<long> parse_test_delay(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  // Seven digits allow at most 9,999,999 ms, about 2 h 47 min, which fits even a 32-bit long, so
  // the sum below cannot overflow.
  if (digits.empty() || digits.size() > 7) return std::nullopt;
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // "1500" builds up as 1, 15, 150, 1500.
    value = value * 10 + (c - '0');
  }
  return value;
}

// The variable is read on the calling thread, so `env` need not outlive this call; an empty `env`
// falls back to the process environment.
void start_watchdog(shell::App& app, std::shared_ptr<ui_update::SharedUpdater> shared,
                    const std::function<const char*(const char*)>& env, bool test_delay) {
  // The shipped program never reads it: an empty or stray value once undid
  // every trial at once.
  const char* test_ms = !test_delay ? nullptr
                        : env       ? env("TESSALOOM_TEST_UI_WATCHDOG_MS")
                                    : std::getenv("TESSALOOM_TEST_UI_WATCHDOG_MS");
  // -1 marks "no override", because 0 is a valid delay: "0" skips the wait, while an empty text
  // leaves the watchdog's own delay in force.
  const long override_ms = parse_test_delay(test_ms).value_or(-1);
  // The thread is detached and shares ownership of the updater, but holds `app` by reference, so
  // `app` must outlive the wait and the reload.
  std::thread([&app, shared = std::move(shared), override_ms] {
    ui_update::startup_watchdog(
        *shared,
        [override_ms](std::chrono::milliseconds delay) {
          std::this_thread::sleep_for(override_ms >= 0 ? std::chrono::milliseconds(override_ms)
                                                       : delay);
        },
        [&app] {
          // The event is emitted even when there is no main window to reload.
          if (auto window = app.window("main")) window->eval("window.location.reload()");
          // The web host runs no scripts in its pages: the page reloads on this event.
          app.emit("ui-update:reload", "null");
        },
        stderr);
  }).detach();
}

}  // namespace commands::ui_updating
