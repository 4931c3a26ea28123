// The interface update commands: check_ui_update and download_ui_update
// (tasks, over the network), import_ui_update, ui_update_status,
// rollback_ui_update, confirm_ui_update_boot and set_ui_updates_enabled (on
// the receiving thread, under the updater lock), and check_for_updates, the
// program release check. Plus the start-up watchdog that set-up starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/lib/command_context.h"
#include "core/ui_update/updater.h"

namespace commands::ui_updating {

void register_ui_update_commands(lib::CommandTable& table);

// Waits 45 s on a thread of its own, then undoes an unconfirmed trial and
// reloads the main window. Only a test build (`test_delay`) lets
// TESSALOOM_TEST_UI_WATCHDOG_MS shorten the wait, and only with a value of
// decimal digits.
void start_watchdog(shell::App& app, std::shared_ptr<ui_update::SharedUpdater> shared,
                    const std::function<const char*(const char*)>& env, bool test_delay);
// The test delay in milliseconds: 1 to 7 decimal digits, else none.
std::optional<long> parse_test_delay(const char* text);

}  // namespace commands::ui_updating
