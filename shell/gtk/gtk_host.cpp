/*
 * Runs the app on GTK 3 and WebKitGTK, with one web view per window and the interface served from
 * a private URL scheme. A page call enters through the injected bridge as a script message, is
 * checked for the token, goes through the shared dispatch and is answered from a task on the main
 * thread. Events and channel messages go the other way, as scripts evaluated in each window. GTK
 * objects are touched on the main thread alone, so work from other threads goes through one task
 * queue guarded by a mutex. init must come before run, which prepares the web context, policy and
 * bridge before setup creates windows.
 */
#include "shell/gtk/gtk_host.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/util/util.h"
#include "shell/detail.h"

namespace shell::gtk {
namespace {

// The scheme, the origin below and the allow pattern in build() spell the same name and must
// change together, or the page loads without its bridge.
constexpr const char* kAppScheme = "tessaloom";
constexpr const char* kAppOrigin = "tessaloom://app";
// Also written out as the signal detail "::tl" in build(); with a different name there, messages
// would reach no handler.
constexpr const char* kHandlerName = "tl";

// Injected into the top-level interface document only. The token stays in
// this closure: frames never get the script, so they cannot make a call the
// backend accepts even though WebKit exposes the handler to them.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window || location.origin !== '%ORIGIN%') return;
  const token = '%TOKEN%';
  const handler = window.webkit.messageHandlers.%HANDLER%;
  const post = handler.postMessage.bind(handler);
  let receiver = null;
  const backlog = [];
  const bridge = {
    call: (name, body, bytes) => post({ token, name, body, bytes }),
    setReceiver(r) { receiver = r; for (const m of backlog.splice(0)) r(m); },
    deliver(m) { if (receiver) receiver(m); else backlog.push(m); },
  };
  Object.defineProperty(window, '__TL_DESKTOP__', { value: Object.freeze(bridge) });
})();)JS";

// Without a GPU render node Mesa draws in software: WebKit's accelerated
// compositing then costs start-up time and some 80 MB in the web process
// for nothing.
bool has_render_node() {
  // With an error code the iterator is simply empty when /dev/dri does not exist, instead of
  // throwing. A machine with only "card0" has no render node; "renderD128" is one.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

// Moves on past the inserted text, so a replacement that contains `from` is not expanded again.
// `from` must not be empty, since find would then match at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Strict about length: text that is not a multiple of four is refused, while empty text is valid
// and gives an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off by hand. "TWE=" decodes to 3
  // bytes with one pad and leaves "Ma"; "TQ==" leaves "M".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A missing property and one that is not a string both give "", so callers cannot tell them from
// an empty string. The property value and the C string are owned here and released after the copy.
std::string js_string_prop(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// Only a real JavaScript boolean counts: 1 or "true" reads as false, as does a missing property.
bool js_bool_prop(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  bool out = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  return out;
}

class GtkApp;

// One top-level window with its web view. The public methods may be called from any thread: those
// with a result run on the main thread and wait for it, while eval only queues. The GTK signal
// handlers receive the raw object pointer, so the object has to outlive the window's destroy
// signal; the app's window map and window_gone see to that.
class GtkHostWindow final : public Window {
 public:
  GtkHostWindow(GtkApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  ~GtkHostWindow() override = default;

  const std::string& label() const override { return config_.label; }
  Result<void> show() override {
    return on_main([this] { gtk_widget_show(GTK_WIDGET(window_)); });
  }
  Result<void> hide() override {
    return on_main([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
  }
  Result<void> minimize() override {
    return on_main([this] { gtk_window_iconify(window_); });
  }
  Result<void> unminimize() override {
    return on_main([this] { gtk_window_deiconify(window_); });
  }
  Result<void> maximize() override {
    return on_main([this] { gtk_window_maximize(window_); });
  }
  Result<void> unmaximize() override {
    return on_main([this] { gtk_window_unmaximize(window_); });
  }
  // The state is read inside the same main-thread task that changes it, so no other task can come
  // between the two.
  Result<void> toggle_maximize() override {
    return on_main([this] {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    });
  }
  Result<void> set_fullscreen(bool on) override {
    return on_main([this, on] {
      if (on) {
        gtk_window_fullscreen(window_);
      } else {
        gtk_window_unfullscreen(window_);
      }
    });
  }
  Result<void> focus() override {
    return on_main([this] { gtk_window_present(window_); });
  }
  Result<void> set_icon_png(std::string_view png) override;
  // Only asks: gtk_window_close raises delete-event, so on_delete lets the app keep the window. A
  // good result does not mean that the window is gone.
  Result<void> close() override {
    return on_main([this] { gtk_window_close(window_); });
  }
  Result<void> start_dragging() override;
  Result<bool> is_visible() override {
    return query([this] { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; });
  }
  // Taken from the last state GDK reported to on_state, not from a fresh question to GTK.
  Result<bool> is_minimized() override {
    return query([this] { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  }
  Result<bool> is_maximized() override {
    return query([this] { return gtk_window_is_maximized(window_) != FALSE; });
  }
  void eval(std::string script) override;

  Result<void> build(WebKitWebContext* context, const std::string& bridge_script);
  // Called when GTK destroys the widgets. With both pointers null, later calls report that the
  // window is gone and queued scripts do nothing, instead of touching freed widgets.
  void destroyed() {
    window_ = nullptr;
    view_ = nullptr;
  }

 private:
  Result<void> on_main(std::function<void()> op);
  Result<bool> query(std::function<bool()> op);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  GtkApp& app_;
  // Never changes, which is why label() can hand out a reference on any thread without a lock.
  const WindowConfig config_;
  // Main thread only
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Written by on_state; zero until GDK reports the first change.
  GdkWindowState state_ = GdkWindowState(0);
};

// The application and its main loop. State falls into three groups: values fixed before the loop
// starts, values for the main thread alone, and the maps and task queue under mu_. It must be
// constructed on the thread that will run GTK, because the constructor records that thread as the
// main one.
class GtkApp final : public App {
 public:
  explicit GtkApp(AppSpec app_spec) : app_spec_(std::move(app_spec)), token_(util::random_hex(32)) {
    main_thread_ = std::this_thread::get_id();
  }

  const AppSpec& app_spec() const { return app_spec_; }
  const std::string& token() const { return token_; }
  bool gpu() const { return gpu_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  int run(bool* restart);
  void window_gone(const std::string& label);

  // Returns shared ownership: a caller may keep the pointer after the window closes, and its calls
  // then fail with an error. The map's std::less<> allows the lookup by string_view without
  // building a string.
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<void> create_window(const WindowConfig& config) override;
  Result<void> create_tray(TrayConfig config) override;
  // True from the end of a successful create_tray; nothing takes an id out again.
  bool has_tray(std::string_view id) override {
    std::lock_guard lock(mu_);
    return trays_.count(id) > 0;
  }
  // The message is pasted into a script as an object literal, so the name is escaped and the
  // payload re-serialised; a payload that is not valid JSON arrives as null.
  void emit(std::string_view event, std::string_view json) override {
    deliver("{\"kind\":\"event\",\"event\":" + detail::json_string(event) +
            ",\"payload\":" + detail::normalize_json(json) + "}");
  }
  void send_channel(std::uint64_t id, std::string_view json) override {
    deliver("{\"kind\":\"channel\",\"id\":" + std::to_string(id) +
            ",\"payload\":" + detail::normalize_json(json) + "}");
  }
  // Queued even from the main thread, so tasks posted earlier run first. The first exit wins:
  // after exit(3), a later exit(0) leaves the code at 3.
  void exit(int code) override {
    post([this, code] {
      if (quitting_) return;
      quitting_ = true;
      exit_code_ = code;
      if (loop_) g_main_loop_quit(loop_);
    });
  }
  void restart() override {
    // Set before exit is posted, so the flag is in place by the time the loop ends and run() reads
    // it. It is atomic because any thread may ask for a restart.
    restart_ = true;
    exit(0);
  }
  void post(std::function<void()> task) override;
  std::string scheme_origin(std::string_view scheme) const override {
    return std::string(scheme) + "://localhost";
  }
  // Checks the scheme before anything is started. The URL is passed as one argument without a
  // shell, so characters such as & or ; in it have no special meaning.
  Result<void> open_url(std::string_view url) override {
    if (!detail::is_openable_url(url)) return Error::url("refusing to open " + std::string(url));
    return detail::spawn_detached({"xdg-open", std::string(url)});
  }
  void open_file_dialog(FileDialogOptions options,
                        std::function<void(std::optional<std::string>)> done) override {
    file_dialog(std::move(options), GTK_FILE_CHOOSER_ACTION_OPEN, std::move(done));
  }
  void save_file_dialog(FileDialogOptions options,
                        std::function<void(std::optional<std::string>)> done) override {
    file_dialog(std::move(options), GTK_FILE_CHOOSER_ACTION_SAVE, std::move(done));
  }
  void message_dialog(MessageKind kind, std::string title, std::string text,
                      std::function<void()> done) override;
  std::string_view host_name() const override { return "gtk"; }

  void serve_app_scheme(WebKitURISchemeRequest* request);
  void serve_custom_scheme(const SchemeHandler& handler, WebKitURISchemeRequest* request);

 private:
  void deliver(const std::string& message);
  void run_tasks();
  void file_dialog(FileDialogOptions options, GtkFileChooserAction action,
                   std::function<void(std::optional<std::string>)> done);

  // The scheme bindings made in run() point at handlers inside this object, so its scheme list
  // must stay as it is from then on.
  AppSpec app_spec_;
  // Constant after construction
  const std::string token_;
  std::thread::id main_thread_;
  // This and the two strings below are filled in by run() before the loop starts and only read
  // afterwards, so they need no lock.
  bool gpu_ = true;
  std::string csp_;
  std::string bridge_script_;
  // Main thread only
  WebKitWebContext* context_ = nullptr;
  // Null outside run(), which is why exit checks it before quitting.
  GMainLoop* loop_ = nullptr;
  bool quitting_ = false;
  int exit_code_ = 0;
  std::atomic<bool> restart_{false};
  std::vector<AppIndicator*> indicators_;
  // Held through pointers so that each config keeps its address when the vector grows: the menu
  // items store raw pointers to it.
  std::vector<std::unique_ptr<TrayConfig>> tray_configs_;
  std::vector<std::filesystem::path> icon_dirs_;  // removed when the loop ends

  // Not recursive, and post takes it. Release it before calling post or eval, or anything that may
  // run the app's handlers.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<GtkHostWindow>, std::less<>> windows_;  // Guarded by mu_
  std::set<std::string, std::less<>> trays_;                                    // Guarded by mu_
  std::deque<std::function<void()>> tasks_;                                     // Guarded by mu_
  // True while one idle callback is pending, so a burst of posts schedules a single wake-up.
  bool idle_scheduled_ = false;                                                 // Guarded by mu_
};

// ---- Window ----------------------------------------------------------------

Result<void> GtkHostWindow::on_main(std::function<void()> op) {
  // On the main thread the operation runs at once. Queueing it and waiting here would block the
  // very thread that has to run it.
  if (app_.on_main_thread()) {
    if (!window_) return Error::io("window " + config_.label + " is gone");
    op();
    return error::ok();
  }
  // The promise is shared because std::function needs a copyable closure, and a promise cannot be
  // copied.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto future = done->get_future();
  // The task calls on_main again, this time on the main thread, so the check for a closed window
  // is made when the operation runs and not when it was asked for. The caller blocks until then
  // and must not hold a lock that a main-thread task needs.
  app_.post([this, op = std::move(op), done] { done->set_value(on_main(op)); });
  return future.get();
}

// The same scheme as on_main for questions: direct on the main thread, otherwise queued and waited
// for. A closed window is an error, not false, so the caller decides how to read it.
Result<bool> GtkHostWindow::query(std::function<bool()> op) {
  if (app_.on_main_thread()) {
    if (!window_) return Error::io("window " + config_.label + " is gone");
    return op();
  }
  auto done = std::make_shared<std::promise<Result<bool>>>();
  auto future = done->get_future();
  app_.post([this, op = std::move(op), done] { done->set_value(query(op)); });
  return future.get();
}

Result<void> GtkHostWindow::set_icon_png(std::string_view png) {
  std::string bytes(png);
  // Two results are kept apart: `r` tells whether the window was there to run on, `outcome`
  // whether the image could be used.
  Result<void> outcome = error::ok();
  // Capturing by reference works because on_main returns only after the operation has run, so
  // these locals are still alive.
  auto r = on_main([&] {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                          bytes.size(), &err);
    // Closing ends the decoding and reports data that stops too early; without it a truncated
    // image could pass as complete.
    if (ok) ok = gdk_pixbuf_loader_close(loader, &err);
    // The pixbuf belongs to the loader. The window takes its own reference, so the loader can be
    // released at the end.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
      gtk_window_set_icon(window_, pixbuf);
    } else {
      outcome = Error::io(err ? err->message : "the icon is not a PNG image");
      if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (err) g_error_free(err);
    g_object_unref(loader);
  });
  if (!r.ok()) return r;
  return outcome;
}

Result<void> GtkHostWindow::start_dragging() {
  return on_main([this] {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // The position is in screen coordinates, which is what gtk_window_begin_move_drag expects, not
    // relative to the window.
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The press that started the drag is still held; the call came through
    // the page, so there is no GDK event to take the time from.
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  });
}

// Does not wait and reports nothing back. Scripts run in the order they were queued, and whether
// the view still exists is checked when the task runs, not when it is posted.
void GtkHostWindow::eval(std::string script) {
  app_.post([this, script = std::move(script)] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
}

// The message handler and the bridge script are put in place before the view exists, so the first
// page already finds them. On failure window_ stays null and the caller takes the window out of
// its map.
Result<void> GtkHostWindow::build(WebKitWebContext* context, const std::string& bridge_script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                              nullptr)) {
    g_object_unref(content);
    return Error::io("cannot register the command handler");
  }
  // The part after "::" selects messages for the handler of that name, so it has to equal
  // kHandlerName.
  g_signal_connect(content, "script-message-with-reply-received::tl", G_CALLBACK(on_message), this);
  const gchar* allow[] = {"tessaloom://app/*", nullptr};
  // Three limits together: the top frame only, before any script of the page runs, and only for
  // addresses under the app origin. Injected later, the page's own code could start without the
  // bridge.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Built with g_object_new because the context and the content manager can be set only while a
  // view is being constructed.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  // The view now holds its own reference, so the local one is dropped.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (!app_.gpu())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The interface never navigates away from itself: no back/forward cache.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Page console lines on stdout, for tests and debugging.
  if (const char* v = g_getenv("TESSALOOM_WEB_CONSOLE"); v && g_strcmp0(v, "1") == 0)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  // One positive value is enough to set the hint; the other then stays 0 and asks for no minimum
  // in that direction.
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, config_.decorations);
  gtk_window_set_resizable(window_, config_.resizable);
  if (config_.maximized) gtk_window_maximize(window_);
  // The container takes over the view's floating reference, so the window owns the view and
  // destroys it with itself.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);

  std::string url = config_.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  // Shown on its own because gtk_widget_show on the window does not show its children. For a
  // window that starts hidden, a later show() is then enough.
  gtk_widget_show(GTK_WIDGET(view_));
  // Shown before the load starts, so the view has its size when the web
  // process first lays the page out.
  if (config_.visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    if (config_.focused) gtk_window_present(window_);
  }
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + url).c_str());
  return error::ok();
}

// TRUE stops GTK from destroying the window, which is how an app keeps running when the user
// closes it. Without a handler the window goes.
gboolean GtkHostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  WindowEvent event(WindowEventKind::CloseRequested);
  if (w->app_.app_spec().on_window_event) w->app_.app_spec().on_window_event(w->app_, *w, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkHostWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  // The order matters: the handler runs while the window pointers are still set, then they are
  // cleared, and only then is the window taken out of the app's map.
  WindowEvent event(WindowEventKind::Destroyed);
  if (w->app_.app_spec().on_window_event) w->app_.app_spec().on_window_event(w->app_, *w, event);
  w->destroyed();
  w->app_.window_gone(w->config_.label);  // may free `w`
}

gboolean GtkHostWindow::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  static_cast<GtkHostWindow*>(self)->state_ = e->new_window_state;
  // FALSE here and in the focus handlers lets GTK do its own work for the event after this one.
  return FALSE;
}

gboolean GtkHostWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  WindowEvent event(WindowEventKind::Focused);
  if (w->app_.app_spec().on_window_event) w->app_.app_spec().on_window_event(w->app_, *w, event);
  return FALSE;
}

gboolean GtkHostWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  WindowEvent event(WindowEventKind::Unfocused);
  if (w->app_.app_spec().on_window_event) w->app_.app_spec().on_window_event(w->app_, *w, event);
  return FALSE;
}

// Takes one call from the page: token check, payload, reply slot, dispatch. TRUE on every path
// tells WebKit that the reply is dealt with, now or later.
gboolean GtkHostWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  // A message that is not an object counts as having an empty token and so fails the length check
  // below.
  std::string token = jsc_value_is_object(value) ? js_string_prop(value, "token") : "";
  const std::string& expected = w->app_.token();
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the bytes differ, so a refusal does not show
  // how much of the token matched.
  if (token.size() != expected.size() ||
      CRYPTO_memcmp(token.data(), expected.data(), token.size()) != 0) {
    // Not from the interface document: the backend never sees it.
    webkit_script_message_reply_return_error_message(reply, "forbidden");
    return TRUE;
  }
  Call call;
  call.name = js_string_prop(value, "name");
  call.window = w->config_.label;
  std::string body = js_string_prop(value, "body");
  if (js_bool_prop(value, "bytes")) {
    // Raw bytes travel as base64 because a script message carries text here. A body that does not
    // decode is answered as an error and never dispatched.
    std::optional<std::string> bytes = base64_decode(body);
    if (!bytes) {
      webkit_script_message_reply_return_error_message(reply, "bad bytes payload");
      return TRUE;
    }
    call.payload.kind = Payload::Kind::Bytes;
    call.payload.data = std::move(*bytes);
  } else {
    // A call without arguments arrives as an empty body; the app then sees an empty JSON object
    // instead of text that does not parse.
    call.payload.data = body.empty() ? "{}" : std::move(body);
  }
  // The answer may come long after this handler returns, so both the script context and the reply
  // get a reference, which the task below gives up after answering.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // The closure holds the app and not the window: the window may be closed before the answer
  // comes, while the app lives to the end of the process.
  GtkApp& app = w->app_;
  call.reply = detail::make_reply(call.name, [&app, context, reply, name = call.name](
                                                 bool ok, std::string json,
                                                 const detail::Stages& stages) {
    // The page receives one string holding a JSON object, {"ok":null} for a void success or
    // {"err":"…"} for a failure, so its first key tells which it was.
    std::string envelope = std::string(ok ? "{\"ok\":" : "{\"err\":") + json + "}";
    const bool timed = !stages.empty();
    const auto posted = std::chrono::steady_clock::now();
    // The reply may be given on any thread, but the JavaScript value must be made on the main one,
    // hence the queue.
    app.post([context, reply, envelope = std::move(envelope), timed, posted, name] {
      const auto run = std::chrono::steady_clock::now();
      JSCValue* v = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      if (!timed) return;
      using Ms = std::chrono::duration<double, std::milli>;
      // "main" is the time the answer waited in the queue, "write" the time spent handing it to
      // WebKit; both are recorded only while bench timing is on.
      detail::keep_stages(name, {{"main", Ms(run - posted).count()},
                                 {"write", Ms(std::chrono::steady_clock::now() - run).count()}});
    });
  });
  detail::dispatch(app, app.app_spec(), std::move(call));
  return TRUE;
}

void GtkHostWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer self) {
  // WebKit also reports FINISHED after a failed load, so PageLoaded says that loading has ended,
  // not that it succeeded.
  if (load != WEBKIT_LOAD_FINISHED) return;
  auto* w = static_cast<GtkHostWindow*>(self);
  WindowEvent event(WindowEventKind::PageLoaded);
  if (w->app_.app_spec().on_window_event) w->app_.app_spec().on_window_event(w->app_, *w, event);
}

gboolean GtkHostWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  // Other decisions, such as those about a response, keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* policy = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(policy);
  const guint mods = webkit_navigation_action_get_modifiers(action);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  detail::Navigation nav;
  nav.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  nav.link_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  nav.button = static_cast<int>(webkit_navigation_action_get_mouse_button(action));
  nav.ctrl = (mods & GDK_CONTROL_MASK) != 0;
  nav.shift = (mods & GDK_SHIFT_MASK) != 0;
  nav.alt = (mods & GDK_MOD1_MASK) != 0;
  nav.meta = (mods & GDK_META_MASK) != 0;
  nav.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  // A view into text owned by the request, so it is good only while this handler runs.
  nav.url = uri ? uri : "";
  switch (detail::route_navigation(nav)) {
    case detail::NavigationRoute::WebView:
      return FALSE;
    case detail::NavigationRoute::Opener:
      // The view is told to drop the navigation before the desktop gets the URL, so the same click
      // does not open it twice. TRUE then tells WebKit that the decision has been made here.
      webkit_policy_decision_ignore(decision);
      (void)w->app_.open_url(nav.url);
      return TRUE;
    case detail::NavigationRoute::Dropped:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

// ---- Application -----------------------------------------------------------

void GtkApp::post(std::function<void()> task) {
  // The lock covers both the queue and the flag, so a task is either in the batch being taken or
  // gets a new idle callback; none is left waiting without one.
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_scheduled_) return;
  idle_scheduled_ = true;
  // Default priority instead of the usual lower idle priority, so queued replies and events do not
  // wait behind redraws.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<GtkApp*>(self)->run_tasks();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkApp::run_tasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // The whole queue is taken and the flag cleared under one lock, and the tasks then run without
    // it. A task may therefore post, and what it posts runs in the next round, so input and
    // drawing get their turn in between.
    batch.swap(tasks_);
    idle_scheduled_ = false;
  }
  for (auto& task : batch) {
    // One failing task must not stop those after it, nor may the exception pass through GLib's C
    // code, which called this function.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
    }
  }
}

void GtkApp::deliver(const std::string& message) {
  // The test in front makes the script do nothing on a page that has no bridge.
  std::string script = "window.__TL_DESKTOP__&&window.__TL_DESKTOP__.deliver(" + message + ")";
  post([this, script = std::move(script)] {
    // The windows are collected under the lock and used after it, because eval posts and post
    // takes the same mutex. Each message goes through the queue twice, which keeps messages in the
    // order they were sent.
    std::vector<std::shared_ptr<GtkHostWindow>> targets;
    {
      std::lock_guard lock(mu_);
      for (auto& [label, w] : windows_) targets.push_back(w);
    }
    for (auto& w : targets) w->eval(script);
  });
}

void GtkApp::window_gone(const std::string& label) {
  // Called from inside the destroy signal, so this copy keeps the object alive after it leaves the
  // map. The empty task below then carries the last reference of the app to a later round, after
  // scripts queued earlier for this window.
  std::shared_ptr<GtkHostWindow> keep;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it != windows_.end()) {
      keep = it->second;
      windows_.erase(it);
    }
    last = windows_.empty();
  }
  // Free the window after GTK has finished with its destroy signal.
  post([keep] {});
  // Closing the last window ends the program. An app that wants to live on in the tray has to
  // prevent the close and hide the window instead. The call is made outside the lock, since exit
  // posts.
  if (last) exit(0);
}

Result<void> GtkApp::create_window(const WindowConfig& config) {
  // From another thread the config is copied into a task and the caller waits, so windows are
  // built on the main thread only.
  if (!on_main_thread()) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    post([this, config, done] { done->set_value(create_window(config)); });
    return future.get();
  }
  auto w = std::make_shared<GtkHostWindow>(*this, config);
  {
    // The check and the insertion share one lock, so a label cannot be taken twice. The window is
    // listed before it is built, so handlers that run during the build can already find it.
    std::lock_guard lock(mu_);
    if (windows_.count(config.label))
      return Error::io("a window labelled " + config.label + " already exists");
    windows_.emplace(config.label, w);
  }
  // Built without the lock, because showing the window may run the app's event handlers, which may
  // look windows up. If it fails, the entry is removed and the label is free again.
  if (auto r = w->build(context_, bridge_script_); !r.ok()) {
    std::lock_guard lock(mu_);
    windows_.erase(config.label);
    return r;
  }
  return error::ok();
}

// Asks the session bus whether any program owns the watcher name under which tray hosts are found.
// No bus, an error or no answer within 1000 ms all count as "no tray". The call blocks, so the
// main thread may wait that long.
bool status_notifier_available() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  gboolean has = FALSE;
  if (owner) {
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
  }
  g_clear_error(&err);
  g_object_unref(bus);
  return has;
}

Result<void> GtkApp::create_tray(TrayConfig config) {
  if (!on_main_thread()) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    // The task is mutable so that the config, icon bytes included, can be moved on and not copied
    // again.
    post([this, config = std::move(config), done]() mutable {
      done->set_value(create_tray(std::move(config)));
    });
    return future.get();
  }
  // Checked first, since an indicator without a host would be created and never seen; this way the
  // caller learns of it.
  if (!status_notifier_available()) return Error::io("no status notifier host on the session bus");
  auto owned = std::make_unique<TrayConfig>(std::move(config));
  TrayConfig* cfg = owned.get();
  std::string icon_name = "indicator-messages";
  std::string icon_dir;
  if (!cfg->icon_png.empty()) {
    // An icon that cannot be written leaves the stock one: the tray still works.
    auto dir = detail::write_tray_icon(g_get_user_runtime_dir(), "tray-" + cfg->id, cfg->icon_png);
    if (dir.ok()) {
      icon_dir = dir->string();
      // The indicator looks the icon up by name in the theme path, so this has to match the file
      // written: the id "main-tray" gives "tray-main-tray", for "tray-main-tray.png" in that
      // directory.
      icon_name = "tray-" + cfg->id;
      icon_dirs_.push_back(*dir);
    }
  }
  AppIndicator* indicator = app_indicator_new(cfg->id.c_str(), icon_name.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon_dir.empty()) app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
  app_indicator_set_title(indicator, cfg->tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* secondary = nullptr;
  for (const auto& item : cfg->menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(mi, item.enabled);
    // The item owns this copy of its id and frees it when it is destroyed. The config pointer
    // below is only borrowed; tray_configs_ keeps it alive.
    g_object_set_data_full(G_OBJECT(mi), "tl-id", g_strdup(item.id.c_str()), g_free);
    g_object_set_data(G_OBJECT(mi), "tl-tray", cfg);
    g_signal_connect(
        mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
          auto* app = static_cast<GtkApp*>(self);
          auto* tray = static_cast<TrayConfig*>(g_object_get_data(G_OBJECT(mi), "tl-tray"));
          std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tl-id"));
          if (tray->on_menu) tray->on_menu(*app, id);
        }),
        this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    // With no id given the first item is taken, otherwise the item whose id matches; if none
    // matches, a middle click has no target.
    if (!secondary && (cfg->secondary_item_id.empty() || cfg->secondary_item_id == item.id))
      secondary = mi;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator reports no clicks on the icon; a middle click activates
  // this item instead (the first, "show", by default).
  if (secondary) app_indicator_set_secondary_activate_target(indicator, secondary);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicators_.push_back(indicator);
  // Moves the pointer and not the config, so `cfg` and the pointers stored in the menu items stay
  // valid.
  tray_configs_.push_back(std::move(owned));
  std::lock_guard lock(mu_);
  trays_.insert(cfg->id);
  return error::ok();
}

void GtkApp::file_dialog(FileDialogOptions options, GtkFileChooserAction action,
                         std::function<void(std::optional<std::string>)> done) {
  // Always queued, so the function returns before the dialog appears, and `done` is called later
  // on the main thread.
  post([this, options = std::move(options), action, done = std::move(done)]() mutable {
    // A folder is picked through the open dialog with another action; a save dialog ignores the
    // directory option.
    if (options.directory && action == GTK_FILE_CHOOSER_ACTION_OPEN)
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkWindow* parent = nullptr;
    if (auto w = window("main")) (void)w;  // dialogs are modal to no window in particular
    // GTK's own dialog rather than GtkFileChooserNative, whose dialog we
    // could not reach for the key guard below. The labels are GTK's, in the
    // user's language.
    const char* accept =
        g_dgettext("gtk30", action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open");
    if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) accept = g_dgettext("gtk30", "_Select");
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        options.title.c_str(), parent, action, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
        accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      // "/tmp/notes.txt" opens the dialog in /tmp with "notes.txt" filled in, while a bare
      // "notes.txt" sets the name only. For open dialogs the default path is taken as a folder.
      if (!options.default_path.empty()) {
        std::filesystem::path p(options.default_path);
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      }
    } else if (!options.default_path.empty()) {
      gtk_file_chooser_set_current_folder(fc, options.default_path.c_str());
    }
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions are expected without their dot: "png" becomes the pattern "*.png".
      for (const auto& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    // Enter in the location entry (Ctrl+L) takes the entry down while it
    // keeps the focus, so the key's release was handed to an unrealised
    // widget (Gtk-CRITICAL in gtk_widget_event), which drops it anyway. Such
    // a release ends here instead.
    g_signal_connect(chooser, "key-release-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w));
                       return focus != nullptr && !gtk_widget_get_realized(focus);
                     }),
                     nullptr);
    // A signal carries a plain pointer, so the callback is moved to the heap. The response handler
    // below owns it and deletes it after the call.
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
          std::optional<std::string> path;
          // Any other response, cancelling or closing included, leaves the path empty, so `done`
          // is called with nullopt and the caller always hears back.
          if (response == GTK_RESPONSE_ACCEPT) {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (name) path = name;
            g_free(name);
          }
          // Answered once: a later response (a close after this one) finds no callback.
          g_signal_handlers_disconnect_matched(d, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                               data);
          // Hidden before the callback, so the dialog is off the screen while the app works on the
          // chosen file.
          gtk_widget_hide(GTK_WIDGET(d));
          (*cb)(path);
          delete cb;
          // The response may come from inside one of the dialog's own events;
          // it is taken down once that event is through.
          g_idle_add_full(
              G_PRIORITY_DEFAULT_IDLE,
              +[](gpointer dialog) {
                gtk_widget_destroy(GTK_WIDGET(dialog));
                return G_SOURCE_REMOVE;
              },
              d, nullptr);
        }),
        callback);
    gtk_widget_show(chooser);
  });
}

void GtkApp::message_dialog(MessageKind kind, std::string title, std::string text,
                            std::function<void()> done) {
  post([kind, title = std::move(title), text = std::move(text), done = std::move(done)]() mutable {
    GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    // The text goes in through "%s", so a percent sign in a message is shown and not read as a
    // format.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* cb = new std::function<void()>(std::move(done));
    // Every response, closing the dialog included, calls `done`; it stands for "dismissed", not
    // for "agreed".
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       auto* cb = static_cast<std::function<void()>*>(data);
                       (*cb)();
                       delete cb;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     cb);
    gtk_widget_show(dialog);
  });
}

SoupMessageHeaders* response_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appended and not replaced, so a header that occurs twice is sent twice.
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  return h;
}

void finish(WebKitURISchemeRequest* request, int status,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
            const std::string& type) {
  // GBytes takes a copy, so the body may go away when this function returns although WebKit reads
  // the stream later.
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // WebKit takes a bare MIME type here; parameters would hide it.
  std::string mime = type.substr(0, type.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  SoupMessageHeaders* h = response_headers(headers);
  // Replaces whatever type the headers held, so exactly one goes out, with its parameters:
  // "text/html; charset=utf-8" stays whole here, while WebKit gets "text/html" as the MIME type.
  soup_message_headers_replace(h, "Content-Type", type.c_str());
  // The response takes ownership of the headers, which is why they are not released below with the
  // rest.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkApp::serve_app_scheme(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // The root address stands for index.html, which is what a window with an empty URL loads.
  if (path.empty()) path = "index.html";
  std::optional<Asset> asset;
  // The slash is part of the test, so another host that merely begins with "app" does not match. A
  // foreign host, an unknown path, a missing asset table and an asset without bytes all end in the
  // same 404.
  if (uri.rfind(std::string(kAppOrigin) + "/", 0) == 0 && app_spec_.assets)
    asset = app_spec_.assets->get(path);
  std::optional<std::string> bytes = asset ? asset_bytes(*asset) : std::nullopt;
  if (!bytes) {
    finish(request, 404, {{"X-Content-Type-Options", "nosniff"}}, "not found",
           "text/plain; charset=utf-8");
    return;
  }
  finish(request, 200,
         {{"Content-Security-Policy", csp_},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-cache"},
          // Module scripts load in CORS mode, which WebKit applies even
          // within a custom scheme's own origin.
          {"Access-Control-Allow-Origin", kAppOrigin}},
         std::move(*bytes), asset->mime);
}

// Turns a WebKit request into the shell's own type and lets the app's handler answer it, at once
// or later and from any thread.
void GtkApp::serve_custom_scheme(const SchemeHandler& handler, WebKitURISchemeRequest* request) {
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value))
      req.headers.emplace_back(name, value);
  }
  // Held until the answer has been sent, because the handler may respond long after this function
  // returns; the task below releases it.
  g_object_ref(request);
  Responder responder = detail::make_responder([this, request](SchemeResponse r) {
    post([request, r = std::move(r)]() mutable {
      std::string type = "application/octet-stream";
      std::vector<std::pair<std::string, std::string>> headers;
      for (auto& [k, v] : r.headers) {
        // The type is taken out of the list without regard to case and passed separately, since
        // finish sets it itself. Without one, the body is served as plain bytes.
        if (util::ascii_iequals(k, "Content-Type")) {
          type = v;
        } else {
          headers.emplace_back(k, v);
        }
      }
      finish(request, r.status, headers, std::move(r.body), type);
      g_object_unref(request);
    });
  });
  // An exception must not pass through WebKit's C code; the page gets a 500 instead of a request
  // that stays open. If the handler had already responded, the one-shot responder keeps the first
  // answer.
  try {
    handler(*this, std::move(req), responder);
  } catch (const std::exception& e) {
    responder.respond({500, {}, std::string("scheme handler failed: ") + e.what()});
  }
}

// Prepares everything a window needs, namely the GPU choice, context, schemes, policy and bridge,
// before the loop starts, because setup may create windows as its first act.
int GtkApp::run(bool* restart) {
  gpu_ = has_render_node();
  context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // The interface and the schemes are local: pages from the network (frames
  // of articles) can neither load nor frame them.
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  webkit_web_context_register_uri_scheme(
      context_, kAppScheme,
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkApp*>(self)->serve_app_scheme(request);
      },
      this, nullptr);
  std::set<std::string> schemes;
  for (const auto& [name, handler] : app_spec_.schemes) {
    schemes.insert(name);
    webkit_security_manager_register_uri_scheme_as_local(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    // WebKit's callback takes one pointer, so app and handler travel together. The context deletes
    // the pair through the function given at registration.
    struct Binding {
      GtkApp* app;
      const SchemeHandler* handler;
    };
    webkit_web_context_register_uri_scheme(
        context_, name.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* b = static_cast<Binding*>(data);
          b->app->serve_custom_scheme(*b->handler, request);
        },
        new Binding{this, &handler}, [](gpointer data) { delete static_cast<Binding*>(data); });
  }
  // The page reaches each scheme as "{scheme}:"; commands use no network.
  csp_ = detail::adapt_csp(app_spec_.csp, [&](std::string_view source) {
    std::string s(source);
    if (s == "ipc:" || s == "http://ipc.localhost") return std::vector<std::string>{};
    for (const auto& name : schemes)
      if (s == "http://" + name + ".localhost") return std::vector<std::string>{name + ":"};
    return std::vector<std::string>{s};
  });
  // The placeholders are filled with the token first and the handler name last; each page gets the
  // same finished script for the life of the app.
  bridge_script_ = replace_all(
      replace_all(replace_all(kBridgeScript, "%TOKEN%", token_), "%ORIGIN%", kAppOrigin),
      "%HANDLER%", kHandlerName);

  loop_ = g_main_loop_new(nullptr, FALSE);
  bool setup_failed = false;
  // Queued so that setup runs once the loop does and on the main thread, where creating windows
  // and trays needs no waiting. The flag can be captured by reference because this function stays
  // in the loop until it ends.
  post([this, &setup_failed] {
    if (!app_spec_.setup) return;
    std::optional<std::string> failure;
    try {
      failure = app_spec_.setup(*this);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      std::fprintf(stderr, "setup failed: %s\n", failure->c_str());
      setup_failed = true;
      // Set here as well, so an exit that is already queued cannot change the outcome after a
      // failed setup.
      quitting_ = true;
      g_main_loop_quit(loop_);
    }
  });
  g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  // Icon files have to stay on disk while the indicators show them, so their directories go only
  // after the loop. An error while removing one is ignored.
  for (const auto& dir : icon_dirs_) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  *restart = restart_;
  // A failed setup takes precedence over the exit code.
  if (setup_failed) return 101;
  return exit_code_;
}

}  // namespace

// Has to be called before run, since it initialises GTK. The variable is set without overwriting,
// so a value the user chose stays. False means GTK could not start, for example without a display.
bool init(int* argc, char*** argv) {
  // Before any thread may read the environment. Without compositing there
  // is nothing for the DMA-BUF renderer to carry, only its set-up to pay.
  if (!has_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  return gtk_init_check(argc, argv) != FALSE;
}

// Blocks until the app exits and returns its exit code; `restart` tells the caller whether a
// restart was asked for.
int run(AppSpec app_spec, bool* restart) {
  // Lives to the end of the process: GTK may still call into it at exit.
  auto* app = new GtkApp(std::move(app_spec));
  *restart = false;
  return app->run(restart);
}

}  // namespace shell::gtk
