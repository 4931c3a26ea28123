// The window and tray commands, and the "accounts-changed" emitter.
#pragma once

#include <string>
#include <string_view>

#include "app/lib/command_context.h"

namespace shell {
class App;
class Window;
}  // namespace shell

namespace commands {

inline constexpr std::string_view kNoTrayText =
    "当前桌面环境没有可用的系统托盘 / System tray is unavailable";
inline constexpr std::string_view kNoMainWindowText = "Main window is unavailable";

// Sets `window`'s icon for `theme`; the failure is the decoder's or the
// shell's text.
Result<void> window_icon_for_theme(shell::Window& window, std::string_view theme);

// Emits "accounts-changed" with a null payload.
void emit_accounts_changed(shell::App& app);

// get_close_to_tray, set_close_to_tray, minimize_window, restart_app,
// set_window_icon.
void register_window_commands(lib::CommandTable& table);

}  // namespace commands
