/*
 * Exercises the main window, the tray icon and the window commands against one shared AppState,
 * with a fake app that records what it is asked to do in place of a desktop. The fixture opens a
 * store in a temporary directory and registers the commands; a test then passes an event straight
 * to a lib function, or sends a named command through the table and compares the JSON reply. The
 * flags close_to_tray and quitting join the two routes, since what sets them changes what a later
 * event or command does. Windows and the tray have to be added before anything that relies on
 * them.
 */
#include "app/lib/window_tray.h"

#include <gtest/gtest.h>

#include <future>

#include "app/commands/window.h"
#include "app/lib/command_context.h"
#include "app/lib/state.h"
#include "core/secret/secret.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "tests/app/lib/fake_app.h"
#include "tests/support/temp_dir.h"

namespace app_lib_window_tray_test {

namespace {

using testing_support::FakeApp;
using testing_support::FakeWindow;

class WindowTrayTest : public ::testing::Test {
 protected:
  // The checks here are EXPECT because gtest's ASSERT macros contain a return statement and cannot
  // be used in a constructor.
  WindowTrayTest() {
    auto pool = store::open(dir_ / "velthorn.db");
    EXPECT_TRUE(pool.ok());
    auto sealer = secret::init(dir_.path(), secret::KeyStorage::FileOnly);
    EXPECT_TRUE(sealer.ok());
    auto http = feed::fetch::new_shared_client();
    EXPECT_TRUE(http.ok());
    // The app and the fixture hold the same state object, so a flag a test sets through state_ is
    // the one the handlers read.
    state_ = std::make_shared<lib::AppState>(*pool, *http, *sealer, rt_);
    app_.manage<lib::AppState>(state_);
    commands::register_window_commands(table_);
  }

  // Runs a command through the table and returns its reply (JSON text, and
  // whether it succeeded).
  lib::Outcome call(const std::string& name, std::string_view payload = "{}",
                    const std::string& window = "main") {
    // The promise turns the callback into a plain return value, whichever thread the reply comes
    // from. The callback refers to this local, so get() has to return before the function ends,
    // and a command may reply just once, as a second set_value would throw.
    std::promise<lib::Outcome> done;
    auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{app_, state_});
    EXPECT_TRUE(table_.dispatch(name, lib::dispatch::payload_from_text(payload), window, context,
                                rt_, [&](lib::Outcome o) { done.set_value(std::move(o)); }));
    return done.get_future().get();
  }

  shell::WindowEvent close_request(FakeWindow& window) {
    shell::WindowEvent event(shell::WindowEventKind::CloseRequested);
    lib::on_window_event(app_, window, event);
    return event;
  }

  // Members are destroyed in reverse order, so the directory outlives the state that holds the
  // open database, and the runtime outlives the state built on it.
  testing_support::TempDir dir_;
  runtime::Runtime rt_;
  FakeApp app_;
  std::shared_ptr<lib::AppState> state_;
  lib::CommandTable table_;
};

TEST_F(WindowTrayTest, CloseBecomesHideOnlyForMainWithTrayOnAndNotQuitting) {
  FakeWindow& main = app_.add_window("main");
  // The label "main2" begins with "main", so a handler that compared only the prefix would fail
  // here.
  FakeWindow& other = app_.add_window("main2");
  EXPECT_FALSE(close_request(main).close_prevented());  // close-to-tray off

  // No tray exists in this test: the close handler goes by the flag alone.
  state_->close_to_tray = true;
  EXPECT_TRUE(close_request(main).close_prevented());
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(close_request(other).close_prevented());

  // close_to_tray is still on, so this shows that quitting wins over it; otherwise a close during
  // exit would just hide the window again.
  state_->quitting = true;
  EXPECT_FALSE(close_request(main).close_prevented());
}

TEST_F(WindowTrayTest, TrayShowsTheWindowOnlyOnLeftButtonRelease) {
  FakeWindow& main = app_.add_window("main");
  const struct {
    shell::TrayIconEventKind kind;
    shell::MouseButton button;
    shell::ButtonState state;
    bool shows;
  } cases[] = {
      {shell::TrayIconEventKind::Click, shell::MouseButton::Left, shell::ButtonState::Up, true},
      {shell::TrayIconEventKind::Click, shell::MouseButton::Left, shell::ButtonState::Down, false},
      {shell::TrayIconEventKind::Click, shell::MouseButton::Right, shell::ButtonState::Up, false},
      {shell::TrayIconEventKind::DoubleClick, shell::MouseButton::Left, shell::ButtonState::Up,
       false},
      {shell::TrayIconEventKind::Enter, shell::MouseButton::Left, shell::ButtonState::Up, false},
  };
  for (const auto& c : cases) {
    // The fake adds to ops on every call, so without this the first case, which shows the window,
    // would make the later ones look as if they did too.
    main.ops.clear();
    lib::on_tray_icon_event(app_, shell::TrayIconEvent{c.kind, c.button, c.state});
    EXPECT_EQ(!main.ops.empty(), c.shows);
  }
}

TEST_F(WindowTrayTest, ShowUnminimisesOnlyAMinimisedWindowAndIgnoresFailures) {
  FakeWindow& main = app_.add_window("main");
  lib::show_main_window(app_);
  EXPECT_EQ(main.ops, (std::vector<std::string>{"show", "focus"}));
  main.ops.clear();
  main.minimized = true;
  // The operations now fail but are still recorded, so the list below proves that a failed
  // unminimize does not keep show and focus from being tried.
  main.fail_ops = true;
  lib::show_main_window(app_);
  EXPECT_EQ(main.ops, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(WindowTrayTest, TrayMenuQuitSetsQuittingAndExitsWithZero) {
  app_.add_window("main");
  ASSERT_TRUE(lib::setup_tray(app_).ok());
  const shell::TrayConfig& tray = app_.trays.at("main-tray");
  EXPECT_EQ(tray.tooltip, "Tessaloom");
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "tray-show");
  EXPECT_EQ(tray.menu[0].text, "显示 Tessaloom");
  EXPECT_EQ(tray.menu[1].id, "tray-quit");
  EXPECT_EQ(tray.menu[1].text, "退出");
  EXPECT_FALSE(tray.menu_on_left_click);

  // An unknown menu id must leave the exit code at -1, the value it has when no exit was asked
  // for.
  lib::on_tray_menu_event(app_, "nothing");
  EXPECT_EQ(app_.exit_code, -1);
  lib::on_tray_menu_event(app_, "tray-quit");
  EXPECT_TRUE(state_->quitting);
  EXPECT_EQ(app_.exit_code, 0);
}

TEST_F(WindowTrayTest, SetCloseToTrayNeedsATrayToTurnOn) {
  auto refused = call("set_close_to_tray", R"({"enabled": true})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"当前桌面环境没有可用的系统托盘 / System tray is unavailable\"");
  EXPECT_FALSE(state_->close_to_tray);
  // No value at all, rather than "0", shows that the refused call wrote nothing to the store.
  EXPECT_EQ(*store::settings::get(state_->store, "close_to_tray"), std::nullopt);

  // Turning the option off is allowed without a tray; only turning it on needs one.
  EXPECT_TRUE(call("set_close_to_tray", R"({"enabled": false})").ok);
  EXPECT_EQ(*store::settings::get(state_->store, "close_to_tray"), "0");

  ASSERT_TRUE(lib::setup_tray(app_).ok());
  EXPECT_EQ(call("set_close_to_tray", R"({"enabled": true})").json, "null");
  EXPECT_TRUE(state_->close_to_tray);
  EXPECT_EQ(*store::settings::get(state_->store, "close_to_tray"), "1");
  EXPECT_EQ(call("get_close_to_tray").json, "true");
}

TEST_F(WindowTrayTest, MinimizeHidesWithCloseToTrayAndFailsWithoutAWindow) {
  auto missing = call("minimize_window");
  EXPECT_EQ(missing.json, "\"Main window is unavailable\"");
  FakeWindow& main = app_.add_window("main");
  EXPECT_EQ(call("minimize_window").json, "null");
  EXPECT_EQ(main.ops.back(), "minimize");
  state_->close_to_tray = true;
  EXPECT_EQ(call("minimize_window").json, "null");
  EXPECT_EQ(main.ops.back(), "hide");
  // close_to_tray is still on, so the failing step is the hide. Unlike show_main_window, this
  // command passes the window's error text back.
  main.fail_ops = true;
  EXPECT_EQ(call("minimize_window").json, "\"window gone\"");
}

TEST_F(WindowTrayTest, WindowIconIsDarkOnlyForExactlyDark) {
  FakeWindow& main = app_.add_window("main");
  const std::string dark = lib::window_icon_png("dark");
  const std::string light = lib::window_icon_png("light");
  // A PNG file starts with an eight-byte signature whose bytes 1 to 3 read "PNG". The two icons
  // must differ, or the loop below could not tell which one was set.
  ASSERT_GT(dark.size(), 8u);
  ASSERT_NE(dark, light);
  EXPECT_EQ(dark.substr(1, 3), "PNG");
  for (const auto& [theme, icon] : {std::pair{"dark", dark}, std::pair{"Dark", light},
                                    std::pair{"", light}, std::pair{"light", light}}) {
    SCOPED_TRACE(theme);
    EXPECT_EQ(call("set_window_icon", std::string(R"({"theme": ")") + theme + "\"}").json, "null");
    EXPECT_EQ(main.icon, icon);
  }
}

TEST_F(WindowTrayTest, RestartAndAccountsChanged) {
  EXPECT_EQ(call("restart_app").json, "null");
  EXPECT_TRUE(app_.restarted);
  EXPECT_FALSE(state_->quitting);
  commands::emit_accounts_changed(app_);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0], (std::pair<std::string, std::string>{"accounts-changed", "null"}));
}

}  // namespace

}  // namespace app_lib_window_tray_test
