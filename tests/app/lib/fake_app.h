// An in-memory shell::App for driving the window, tray and command logic
// without a display: windows record their operations, the tray can be made
// unavailable, emitted events are kept.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace testing_support {

// Operations log their name through record(), so ops lists them in call order; the is_ queries and
// eval() leave no entry. Only show, hide, minimize and unminimize move the flags that the queries
// read. Maximizing is logged and nothing more, so is_maximized() stays false after maximize().
class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Result<void> show() override {
    return record("show", [&] { visible = true; });
  }
  Result<void> hide() override {
    return record("hide", [&] { visible = false; });
  }
  Result<void> minimize() override {
    return record("minimize", [&] { minimized = true; });
  }
  Result<void> unminimize() override {
    return record("unminimize", [&] { minimized = false; });
  }
  Result<void> maximize() override {
    return record("maximize", [] {});
  }
  Result<void> unmaximize() override {
    return record("unmaximize", [] {});
  }
  Result<void> toggle_maximize() override {
    return record("toggle_maximize", [] {});
  }
  // The requested state is dropped: entering and leaving fullscreen both log "set_fullscreen", and
  // ops cannot tell them apart.
  Result<void> set_fullscreen(bool) override {
    return record("set_fullscreen", [] {});
  }
  Result<void> focus() override {
    return record("focus", [] {});
  }
  // The icon is stored before record() runs, so it changes even when fail_ops makes the call
  // return an error.
  Result<void> set_icon_png(std::string_view png) override {
    icon = std::string(png);
    return record("set_icon", [] {});
  }
  Result<void> close() override {
    return record("close", [] {});
  }
  Result<void> start_dragging() override {
    return record("start_dragging", [] {});
  }
  Result<bool> is_visible() override { return visible; }
  Result<bool> is_minimized() override { return minimized; }
  Result<bool> is_maximized() override { return false; }
  void eval(std::string) override {}

  std::vector<std::string> ops;
  bool visible = true;
  bool minimized = false;
  bool fail_ops = false;  // every operation fails with "window gone"
  std::string icon;

 private:
  // Logs first, then checks fail_ops, then runs the effect. With fail_ops set, hide() still
  // appends "hide", but returns the error and leaves visible true.
  template <class F>
  Result<void> record(const char* op, F effect) {
    ops.push_back(op);
    if (fail_ops) return Error::io("window gone");
    effect();
    return error::ok();
  }
  std::string label_;
};

// Callbacks and posted tasks run on the caller's thread before the call returns, and no member is
// locked. A test that emits from several threads needs its own emit().
class FakeApp : public shell::App {
 public:
  std::shared_ptr<shell::Window> window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  // A label used twice replaces the window in the map, while created keeps both configs.
  Result<void> create_window(const shell::WindowConfig& config) override {
    created.push_back(config);
    windows[config.label] = std::make_shared<FakeWindow>(config.label);
    return error::ok();
  }
  Result<void> create_tray(shell::TrayConfig config) override {
    // Checked before anything is stored, so has_tray() stays false after a failed creation.
    if (!tray_available) return Error::io("no StatusNotifierWatcher on the session bus");
    // config.id is still intact when it indexes the map: std::move is only a cast, and the config
    // is moved from in the assignment that follows.
    trays[config.id] = std::move(config);
    return error::ok();
  }
  bool has_tray(std::string_view id) override { return trays.contains(std::string(id)); }
  void emit(std::string_view event, std::string_view json) override {
    events.emplace_back(std::string(event), std::string(json));
  }
  void send_channel(std::uint64_t, std::string_view) override {}
  void exit(int code) override { exit_code = code; }
  void restart() override { restarted = true; }
  // Runs at once instead of queueing, so a task that posts another one nests it.
  void post(std::function<void()> task) override { task(); }
  std::string scheme_origin(std::string_view scheme) const override {
    return "http://" + std::string(scheme) + ".test";
  }
  Result<void> open_url(std::string_view) override { return error::ok(); }
  void open_file_dialog(shell::FileDialogOptions,
                        std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void save_file_dialog(shell::FileDialogOptions,
                        std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void message_dialog(shell::MessageKind, std::string, std::string,
                      std::function<void()> done) override {
    done();
  }
  std::string_view host_name() const override { return "fake"; }
  // The number is the count of offers so far: the first call returns "/__download/1", the second
  // "/__download/2", even for the same file. The file itself is not touched, whatever remove_after
  // says.
  Result<std::string> offer_download(const std::filesystem::path& file, std::string_view name,
                                     bool remove_after) override {
    offers.push_back({file, std::string(name), remove_after});
    return std::string("/__download/") + std::to_string(offers.size());
  }

  // The map owns the window behind the returned reference. Adding the same label again replaces
  // that window, so take a new reference then.
  FakeWindow& add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    windows[label] = w;
    return *w;
  }

  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::vector<shell::WindowConfig> created;
  std::map<std::string, shell::TrayConfig> trays;
  bool tray_available = true;
  std::vector<std::pair<std::string, std::string>> events;
  // Stays -1 until exit() stores a code; the test process itself goes on.
  int exit_code = -1;
  bool restarted = false;
  struct Offer {
    std::filesystem::path file;
    std::string name;
    bool remove_after = false;
  };
  std::vector<Offer> offers;
};

}  // namespace testing_support
