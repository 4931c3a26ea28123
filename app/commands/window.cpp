/*
 * Handles closing to the tray, minimising, restarting and the window icon. The close_to_tray flag
 * in the app state is the in-memory copy of a stored setting: the setter writes the store and then
 * the flag, while reading the setting and minimising consult only the flag and so need no store
 * access.
 */
#include "app/commands/window.h"

#include "app/lib/window_tray.h"
#include "core/store/settings.h"
#include "shell/shell.h"

namespace commands {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

Result<void> window_icon_for_theme(shell::Window& window, std::string_view theme) {
  const std::string png = lib::window_icon_png(theme);
  if (png.empty()) return Error::io("the window icon is missing from the program");
  return window.set_icon_png(png);
}

void emit_accounts_changed(shell::App& app) { app.emit("accounts-changed", "null"); }

void register_window_commands(lib::CommandTable& table) {
  table.add("get_close_to_tray", Mode::Sync, [](Invocation& inv) {
    return Outcome::value(inv.context().state->close_to_tray.load());
  });

  table.add("set_close_to_tray", Mode::Task, [](Invocation& inv) {
    const bool enabled = ARG(inv.arg<bool>("enabled"));
    auto& ctx = inv.context();
    // Only switching on needs a tray; switching off works without one.
    if (enabled && !ctx.app.has_tray(lib::kTrayId)) return Outcome::failure(kNoTrayText);
    // The store goes first: if the write fails, the flag keeps its old value and still matches
    // what is stored.
    if (auto stored = store::settings::set_close_to_tray(ctx.state->store, enabled); !stored.ok())
      return Outcome::error(stored.error());
    ctx.state->close_to_tray.exchange(enabled);
    return Outcome::null();
  });

  table.add("minimize_window", Mode::Sync, [](Invocation& inv) {
    auto& ctx = inv.context();
    auto window = ctx.app.window(lib::kMainWindow);
    if (!window) return Outcome::failure(kNoMainWindowText);
    // With close-to-tray on, minimising hides the window instead.
    auto done = ctx.state->close_to_tray.load() ? window->hide() : window->minimize();
    return done.ok() ? Outcome::null() : Outcome::failure(done.error().text());
  });

  table.add("restart_app", Mode::Sync, [](Invocation& inv) {
    inv.context().app.restart();
    return Outcome::null();
  });

  table.add("set_window_icon", Mode::Sync, [](Invocation& inv) {
    const std::string theme = ARG(inv.arg<std::string>("theme"));
    // Acts on the window the invocation names, not on the main window as minimize_window does.
    auto window = inv.context().app.window(inv.window());
    if (!window) return Outcome::failure(kNoMainWindowText);
    auto done = window_icon_for_theme(*window, theme);
    return done.ok() ? Outcome::null() : Outcome::failure(done.error().text());
  });
}

}  // namespace commands
