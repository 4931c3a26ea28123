// The desktop-shell layer the program codes against: an application builder
// (services, custom schemes, set-up hook, window events, command dispatch,
// managed states, asset provider) and, at run time, the application handle
// with its windows, tray, events and channels. Two hosts implement it: GTK
// (shell/gtk) and loopback HTTP (shell/web). Every type here is host-neutral.
// Threads: App methods may be called from any thread unless a method says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error/error.h"

namespace runtime {
class Runtime;
}

namespace shell {

class App;

// ---- Windows ---------------------------------------------------------------

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path of the interface assets
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centered = true;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool maximized = false;
  bool create_at_start = true;  // the set-up step reads it; hosts never act on it
};

// Failures of window operations are Error::io carrying the shell's text.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<void> toggle_maximize() = 0;
  virtual Result<void> set_fullscreen(bool on) = 0;
  virtual Result<void> focus() = 0;
  // `png` is a whole PNG file; fails when it does not decode.
  virtual Result<void> set_icon_png(std::string_view png) = 0;
  // Asks to close: the window-event handler sees CloseRequested first.
  virtual Result<void> close() = 0;
  virtual Result<void> start_dragging() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  // Runs `script` in the window's page (GTK) or does nothing (web).
  virtual void eval(std::string script) = 0;
};

// PageLoaded: the window's top document finished loading (GTK only: the web
// host cannot tell which browser page is which window and never reports it).
enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  Resized,
  Moved,
  PageLoaded
};

struct WindowEvent {
  explicit WindowEvent(WindowEventKind k) : kind(k) {}
  WindowEventKind kind;
  // Only meaningful for CloseRequested: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// ---- Tray ------------------------------------------------------------------

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::string icon_png;  // empty: no icon
  // Hosts without click events on the icon (AppIndicator) activate this menu
  // item on a middle click instead; empty means the first item.
  std::string secondary_item_id;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};

// ---- Commands --------------------------------------------------------------

// The payload of a call: JSON text, or raw bytes when the page sent binary.
// Bytes may come with JSON arguments beside them, and a host may stream
// them to a file of its own instead of holding them: `file` then names it
// (readable until the call is answered, removed afterwards) and `data` is
// empty.
struct Payload {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  std::string data;
  std::string args;            // Bytes: the JSON arguments, empty when none came
  std::filesystem::path file;  // Bytes: where the host put them, empty when in `data`
};

namespace detail {
struct ReplyState;
struct ResponderState;
}  // namespace detail

// One-shot answer of a call. Copies share one slot: the first ok()/err() is
// delivered, later ones are ignored; when the last copy goes away unanswered
// the page gets the error "Command {name} dropped its reply". Any thread.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  // `json` is the success value as JSON text. Returns false if already answered.
  bool ok(std::string json) const;
  // `json` is the rejection value as JSON text (usually a JSON string).
  bool err(std::string json) const;
  // Rejects with `text` encoded as a JSON string.
  bool err_text(std::string_view text) const;
  bool answered() const;
  // Bench figures: notes that the call reached the end of `stage` (a string
  // literal) at `at`. Kept only when TESSALOOM_BENCH_TIMING=1, else free.
  void mark(std::string_view stage,
            std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

struct Call {
  std::string name;
  Payload payload;
  std::string window;  // label of the calling window
  Reply reply;
};

// The rejection text of a call whose body threw `what` instead of replying;
// both the shell's dispatch and the program's command table answer with it.
std::string command_failed_text(std::string_view name, std::string_view what);

// The dispatch: returns false for an unknown name, leaving `call.reply`
// unanswered; the shell then rejects with "Command {name} not found".
// Called on the host's main thread.
using CommandHandler = std::function<bool(App&, Call&)>;

// What a host may know of a command before its call is dispatched.
struct CommandTraits {
  // What its calls wait on: the calls of every command naming the same
  // resource share one cap on the threads they hold while they wait. Empty:
  // the command itself.
  std::string waits_on;
};
// The traits of the command `name`, or none when there is no such command
// (a host may then refuse the call before it reads the call's body). Any
// thread.
using CommandLookup = std::function<std::optional<CommandTraits>(std::string_view name)>;

// ---- Custom schemes --------------------------------------------------------

struct SchemeRequest {
  std::string method;
  // "{scheme}://localhost{path}[?{query}]" whatever the host; handlers read
  // only the path and the query.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// One-shot responder of a scheme request, callable from any thread. A second
// respond() is ignored; dropping it unanswered answers 500.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<detail::ResponderState> state) : state_(std::move(state)) {}
  bool respond(SchemeResponse response) const;

 private:
  std::shared_ptr<detail::ResponderState> state_;
};

// Called on the host's main thread; may answer later from another thread.
using SchemeHandler = std::function<void(App&, SchemeRequest, Responder)>;

// ---- Assets ----------------------------------------------------------------

struct Asset {
  std::string bytes;
  std::string mime;
  bool gzip = false;  // `bytes` is a gzip stream of the file
};

// The interface files, looked up by path without leading "/". Thread-safe.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<Asset> get(std::string_view path) = 0;
};

// The content-security policy of the interface built into the program, as
// written for the default host; each host adapts it (see AppSpec::csp).
extern const char* const kInterfaceCsp;

// The interface built into the program (ui/, gzip-compressed at build time).
std::shared_ptr<AssetProvider> embedded_assets();

// The file bytes of `asset`, inflating gzip; nullopt when the stream is corrupt.
std::optional<std::string> asset_bytes(const Asset& asset);

// ---- Dialogs ---------------------------------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // open dialog picks a folder
};

enum class MessageKind { Info, Warning, Error };

// ---- Application handle ----------------------------------------------------

class App {
 public:
  virtual ~App() = default;

  // A window by label; nullptr when there is none.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Creates a window from `config` (on the main thread). Fails with Error::io.
  virtual Result<void> create_window(const WindowConfig& config) = 0;

  // Builds the tray icon; fails with Error::io when the desktop has no tray
  // (the web host never has one).
  virtual Result<void> create_tray(TrayConfig config) = 0;
  virtual bool has_tray(std::string_view id) = 0;

  // Sends `json` (valid JSON text; invalid text travels as null) to every
  // page listening to `event`, in emission order.
  virtual void emit(std::string_view event, std::string_view json) = 0;
  // Sends one message on the page's channel `id` ("__CHANNEL__:{id}").
  virtual void send_channel(std::uint64_t id, std::string_view json) = 0;

  // Ends the event loop; run() returns `code`.
  virtual void exit(int code) = 0;
  // Starts the program anew with the same arguments, then exits this one.
  virtual void restart() = 0;
  // Runs `task` on the main thread, after what is already queued.
  virtual void post(std::function<void()> task) = 0;

  // Base URL under which the page reaches `scheme` (no trailing "/"); the
  // scheme's paths follow it, e.g. scheme_origin("ebook") + "/{hash}/book.pdf".
  virtual std::string scheme_origin(std::string_view scheme) const = 0;

  // Opens http, https, mailto and tel URLs with the desktop's handler;
  // anything else fails with Error::url.
  virtual Result<void> open_url(std::string_view url) = 0;
  // Dialogs answer on the main thread; nullopt when cancelled.
  virtual void open_file_dialog(FileDialogOptions options,
                                std::function<void(std::optional<std::string>)> done) = 0;
  virtual void save_file_dialog(FileDialogOptions options,
                                std::function<void(std::optional<std::string>)> done) = 0;
  virtual void message_dialog(MessageKind kind, std::string title, std::string text,
                              std::function<void()> done) = 0;

  // Which host runs: "gtk" or "web".
  virtual std::string_view host_name() const = 0;

  // Lets the page download `file` once, named `file_name`, from the address
  // returned (a path on the page's own origin, checked like every request);
  // with `remove_after` the file is removed once sent whole. An offer not
  // taken within ten minutes lapses. Fails with Error::io where the page has
  // a save dialog instead (this default).
  virtual Result<std::string> offer_download(const std::filesystem::path& file,
                                             std::string_view file_name, bool remove_after);

  // Managed states, one per type, published once and shared by every thread.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(states_mu_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(states_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex states_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // Guarded by states_mu_
};

// Returns the failure text of the set-up step, or nullopt on success.
using SetupHook = std::function<std::optional<std::string>(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;

// Everything a host needs to run the application.
struct AppSpec {
  std::string product_name = "Tessaloom";
  std::string version;
  std::string identifier;
  // The interface's content-security policy as written for the default host;
  // each host rewrites the scheme and ipc sources to its own (see adapt_csp).
  std::string csp;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  SetupHook setup;
  WindowEventHandler on_window_event;
  CommandHandler invoke_handler;
  // Unset: every name may be a command, each waiting on itself.
  CommandLookup commands;
  std::shared_ptr<AssetProvider> assets;
};

class Builder {
 public:
  Builder& product(std::string name, std::string version, std::string identifier);
  Builder& csp(std::string policy);
  Builder& scheme(std::string name, SchemeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  Builder& commands(CommandLookup lookup);
  // Replaces the asset provider (default: embedded_assets()).
  Builder& assets(std::shared_ptr<AssetProvider> provider);
  // Moves the registrations out; the builder is empty afterwards.
  AppSpec build();

 private:
  AppSpec app_spec_;
};

// Which host to run, from the command line and the environment.
struct HostChoice {
  enum class Kind { Gtk, Web };
  Kind kind = Kind::Web;
  int port = 0;                     // web host: 0 picks a free one, the last run's when it is free
  std::filesystem::path port_file;  // web host: where that port is kept
  // Web host: where the page's uploads (bytes calls) are streamed; empty
  // holds them in memory, up to the 64 MiB of any request.
  std::filesystem::path upload_dir;
  // Web host: the program's runtime, whose event loop it serves on.
  runtime::Runtime* runtime = nullptr;
};

// GTK when a display ($DISPLAY or $WAYLAND_DISPLAY) is set and GTK starts,
// web with "--host web" or without one; "--port N" sets the web port. Says
// which on stderr. `env` looks a variable up (getenv by default).
HostChoice pick_host(const std::vector<std::string>& args,
                     const std::function<const char*(const char*)>& env = nullptr);

// The first of `args` (the program name left out) that the hosts do not
// take, or none. They take "--host web|gtk", "--port N" (0 to 65535), both
// also as "--name=value", and the display options GTK reads for itself.
std::optional<std::string> refused_argument(const std::vector<std::string>& args);

// What `--help` prints: the options above, for the program named `program`.
std::string usage_text(std::string_view program);

// Runs the application on the chosen host until it exits; returns the exit
// code (101 after a set-up failure, whose text goes to stderr). Fails with
// Error::io, before any set-up, when the host cannot start (the web host's
// port is taken).
Result<int> run(AppSpec app_spec, const HostChoice& choice, int argc, char** argv);

}  // namespace shell
