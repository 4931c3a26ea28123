// Window and tray behaviour: close-to-tray, the tray icon and its menu, and
// showing the main window again. Handlers run on the shell's main thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace shell {
class App;
class Window;
struct WindowEvent;
struct TrayIconEvent;
}  // namespace shell

namespace lib {

struct AppState;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayShow = "tray-show";
inline constexpr std::string_view kTrayQuit = "tray-quit";

// Unminimises (when minimised), shows and focuses `main`; ignores failures.
void show_main_window(shell::App& app);

// Turns a close request of `main` into a hide while close-to-tray is on and
// the user did not quit from the tray.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

void on_tray_menu_event(shell::App& app, const std::string& item_id);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

// Builds the tray icon "main-tray" with its two items; fails with the
// shell's error when the desktop has no tray.
Result<void> setup_tray(shell::App& app);

// The 256×256 window icon for a colour theme: dark for exactly "dark".
std::string window_icon_png(std::string_view theme);

}  // namespace lib
