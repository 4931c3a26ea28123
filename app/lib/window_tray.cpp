/*
 * Keeps the application reachable from the tray while its main window is hidden. A close request
 * hides the window when close_to_tray is set, and the tray's left click or show item brings it
 * back. The quit item sets the shared quitting flag, which lets later close requests through.
 */
#include "app/lib/window_tray.h"

#include "app/lib/state.h"
#include "shell/shell.h"

namespace lib {
namespace {

std::shared_ptr<AppState> app_state(shell::App& app) { return app.state<AppState>(); }

}  // namespace

void show_main_window(shell::App& app) {
  auto window = app.window(kMainWindow);
  if (!window) return;
  // A failed query counts as not minimized; showing and focusing still follow.
  if (auto minimized = window->is_minimized(); minimized.ok() && *minimized)
    (void)window->unminimize();
  (void)window->show();
  (void)window->focus();
}

void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested || window.label() != kMainWindow) return;
  auto state = app_state(app);
  // Without state, while quitting or with the setting off, the event is left alone and the close
  // proceeds.
  if (!state || state->quitting.load() || !state->close_to_tray.load()) return;
  event.prevent_close();
  (void)window.hide();
}

void on_tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == kTrayShow) {
    show_main_window(app);
  } else if (item_id == kTrayQuit) {
    // Set before the exit so that a close request raised while exiting isn't turned into a hide.
    // The exit happens even without state.
    if (auto state = app_state(app)) state->quitting.store(true);
    app.exit(0);
  }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up)
    show_main_window(app);
}

std::string window_icon_png(std::string_view theme) {
  // Every theme other than "dark" gets the light icon.
  const char* path = theme == "dark" ? "icons/dark.png" : "icons/light.png";
  auto asset = shell::embedded_assets()->get(path);
  if (!asset) return {};
  return shell::asset_bytes(*asset).value_or(std::string());
}

Result<void> setup_tray(shell::App& app) {
  shell::TrayConfig config;
  config.id = std::string(kTrayId);
  config.tooltip = "Tessaloom";
  config.menu = {{std::string(kTrayShow), "显示 Tessaloom", true},
                 {std::string(kTrayQuit), "退出", true}};
  config.menu_on_left_click = false;
  config.icon_png = window_icon_png("light");
  // The indicator tray reports no icon clicks; its secondary activation
  // stands in for the left click and shows the window.
  config.secondary_item_id = std::string(kTrayShow);
  config.on_menu = on_tray_menu_event;
  config.on_icon = on_tray_icon_event;
  return app.create_tray(std::move(config));
}

}  // namespace lib
