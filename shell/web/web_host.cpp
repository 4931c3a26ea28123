/*
 * Serves an App to a browser instead of a screen: a window is a record of flags in memory, an
 * operation on it becomes a line in a log, and events go out as broadcasts to the open pages.
 * start() must succeed before run(), which writes down the port that start() bound. Calls from
 * other threads reach run()'s thread through a queue, which it empties one task at a time until
 * exit() sets a flag there. The queue has its own mutex, and the window map, log and printed flag
 * share a second one. run() ends in stop(), as does the destructor, and a second stop() does
 * nothing.
 */
#include "shell/web/web_host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/runtime/runtime.h"
#include "core/util/atomic_file.h"
#include "shell/detail.h"
#include "shell/web/http_session.h"
#include "shell/web/routes.h"
#include "shell/web/server.h"

namespace shell::web {
namespace {

// offer_download() puts this before what the download list returns, so its result is a path
// without an origin.
constexpr std::string_view kDownloadPrefix = "/__download/";
constexpr std::string_view kSchemePrefix = "/__scheme/";
// An upload must leave this much free on the disk that takes it.
constexpr std::uint64_t kKeepFreeBytes = 64ull << 20;

// The host's main loop: tasks from any thread, run in order on run()'s thread.
struct MainQueue {
  // Not held while a task runs, so a task may itself post or call exit().
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // Guarded by mu
  // Goes from false to true once and stays there; the first exit() sets it.
  bool exiting = false;                     // Guarded by mu
  int exit_code = 0;                        // Guarded by mu
  bool restart = false;                     // Guarded by mu

  // The check and the push share one lock, so a task is either in the queue when run() collects
  // the leftovers or refused here; none can slip in between. A refused task is destroyed after the
  // lock is released, so what it holds may use the queue while it goes.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mu);
    if (exiting) return false;  // the task (and any reply it holds) is dropped
    tasks.push_back(std::move(task));
    cv.notify_one();
    return true;
  }
};

// Declared early because Impl's map points to windows while the window's own methods need the
// whole of Impl.
class WebWindow;

}  // namespace

struct WebHost::Impl {
  WebHost& self;
  Options options;
  // Shared, because the routes' callback and the signal handler hold it too and may outlast the
  // host; posting to it after exit() is merely refused.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::shared_ptr<Routes> routes;
  // The event loop the server runs on: the program's runtime, or one of our own.
  std::unique_ptr<runtime::Runtime> own_runtime;
  // Borrowed: points at the caller's runtime or at own_runtime, and is never deleted through this
  // pointer.
  runtime::Runtime* rt = nullptr;
  std::shared_ptr<Server> server;
  std::unique_ptr<boost::asio::signal_set> signals;
  int port = 0;
  // Stays 0 until start() has bound a port, and also when the page's commands are kept on HTTP.
  int socket_port = 0;
  bool stopped = false;

  // Innermost lock: a window's setters log while holding their own mutex, so code holding this one
  // must not call a window method that takes that mutex. label() takes none.
  mutable std::mutex state_mu;
  // std::less<> lets window() search with a string_view without building a string.
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;  // Guarded by state_mu
  std::vector<std::string> window_log;                                     // Guarded by state_mu
  bool url_printed = false;                                                // Guarded by state_mu

  Impl(WebHost& host, AppSpec s, Options o) : self(host), options(std::move(o)) {
    // The session is moved out of the options, so they keep no second copy of it.
    routes = std::make_shared<Routes>(
        std::move(s), host, std::exchange(options.session, {}),
        [q = queue](std::function<void()> task) { return q->post(std::move(task)); });
    rt = options.runtime;
    if (!rt) {
      runtime::Options small;
      small.workers = 2;
      own_runtime = std::make_unique<runtime::Runtime>(small);
      rt = own_runtime.get();
    }
  }

  const AppSpec& app_spec() const { return routes->app_spec(); }
  std::string host_origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  void log(const std::string& label, std::string_view op) {
    std::lock_guard lock(state_mu);
    window_log.push_back(label + ":" + std::string(op));
  }

  // Ends serving: no more connections, the page's streams and sockets
  // closed, and every offered file the host owns removed.
  void stop() {
    if (stopped) return;
    stopped = true;
    if (signals) {
      boost::system::error_code ignored;
      // The overload with an error code does not throw. A pending wait ends with an error, on
      // which its handler returns without posting anything.
      signals->cancel(ignored);
    }
    if (server) server->stop();
    routes->close_all();
    routes->downloads().drop_all();
  }

  // SIGTERM and SIGINT end the program as the page's close does.
  void watch_signals() {
    signals = std::make_unique<boost::asio::signal_set>(rt->io_context(), SIGTERM, SIGINT);
    // Waits for one signal. The handler runs on the event loop's thread, so it only posts: window
    // hooks belong on run()'s thread.
    signals->async_wait([q = queue, this](const boost::system::error_code& ec, int) {
      if (ec) return;
      q->post([this] { close_every_window(); });
    });
  }

  void close_every_window();
};

namespace {

// Must be owned by a shared_ptr, as create_window() makes it, since close() calls
// shared_from_this(). It refers to the host without owning it.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(WebHost::Impl& impl, WindowConfig config)
      : impl_(impl),
        config_(std::move(config)),
        visible_(config_.visible),
        maximized_(config_.maximized) {}

  const std::string& label() const override { return config_.label; }
  Result<void> show() override { return set(visible_, true, "show"); }
  Result<void> hide() override { return set(visible_, false, "hide"); }
  Result<void> minimize() override { return set(minimized_, true, "minimize"); }
  Result<void> unminimize() override { return set(minimized_, false, "unminimize"); }
  Result<void> maximize() override { return set(maximized_, true, "maximize"); }
  Result<void> unmaximize() override { return set(maximized_, false, "unmaximize"); }
  // Reads and flips under one lock, so two toggles at once cancel out. It cannot go through set(),
  // which needs the new value beforehand and locks the same mutex.
  Result<void> toggle_maximize() override {
    std::lock_guard lock(mu_);
    maximized_ = !maximized_;
    impl_.log(config_.label, "toggle_maximize");
    return error::ok();
  }
  Result<void> set_fullscreen(bool on) override {
    return set(fullscreen_, on, on ? "fullscreen" : "unfullscreen");
  }
  Result<void> focus() override {
    impl_.log(config_.label, "focus");
    return error::ok();
  }
  Result<void> set_icon_png(std::string_view png) override {
    // Looks at the 8-byte PNG signature and nothing behind it; the image itself is not kept.
    if (png.size() < 8 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
      return Error::io("the icon is not a PNG image");
    impl_.log(config_.label, "set_icon");
    return error::ok();
  }
  Result<void> close() override;
  Result<void> start_dragging() override {
    impl_.log(config_.label, "start_dragging");
    return error::ok();
  }
  Result<bool> is_visible() override { return get(visible_); }
  Result<bool> is_minimized() override { return get(minimized_); }
  Result<bool> is_maximized() override { return get(maximized_); }
  void eval(std::string) override {}

 private:
  // Writes the caller's member under the lock and logs the call even when the value does not
  // change: show() twice on "main" adds "main:show" twice. Logging inside the lock keeps the log
  // in the order of the changes.
  Result<void> set(bool& field, bool value, std::string_view op) {
    std::lock_guard lock(mu_);
    field = value;
    impl_.log(config_.label, op);
    return error::ok();
  }
  // Takes a reference so that the read happens under the lock; a value parameter would be read
  // before it.
  Result<bool> get(const bool& field) {
    std::lock_guard lock(mu_);
    return field;
  }

  WebHost::Impl& impl_;
  const WindowConfig config_;
  std::mutex mu_;
  bool visible_;             // Guarded by mu_
  bool minimized_ = false;   // Guarded by mu_
  bool maximized_;           // Guarded by mu_
  bool fullscreen_ = false;  // Guarded by mu_
};

// Logs and returns ok at once; the closing itself is a task on run()'s thread, so success here
// does not mean that the window is gone. The task asks the hook, removes the window, reports it
// destroyed, tells the pages, and ends the program if it was the last.
Result<void> WebWindow::close() {
  impl_.log(config_.label, "close");
  auto self = shared_from_this();
  // Holding self keeps the window alive through the Destroyed hook, after the map has let go of
  // it.
  impl_.self.post([self, &impl = impl_] {
    WindowEvent requested{WindowEventKind::CloseRequested};
    if (impl.app_spec().on_window_event)
      impl.app_spec().on_window_event(impl.self, *self, requested);
    // A prevented close leaves the window in the map and sends neither the Destroyed event nor the
    // broadcast.
    if (requested.close_prevented()) return;
    bool last = false;
    {
      // Erasing and testing for emptiness under one lock gives one consistent answer. The lock
      // ends before the hook runs, because the hook may call window() or create_window(), which
      // take it too.
      std::lock_guard lock(impl.state_mu);
      impl.windows.erase(self->label());
      last = impl.windows.empty();
    }
    WindowEvent destroyed{WindowEventKind::Destroyed};
    if (impl.app_spec().on_window_event)
      impl.app_spec().on_window_event(impl.self, *self, destroyed);
    // One server-sent event: a "data:" line, ended by the blank line that the two newlines make.
    impl.routes->broadcast("data: {\"kind\":\"window-closed\",\"label\":" +
                           detail::json_string(self->label()) + "}\n\n");
    // Sets the flag only; run() sees it once this task has returned.
    if (last) impl.self.exit(0);
  });
  return error::ok();
}

// The port a file keeps, or 0 when it keeps none that could be ours.
int remembered_port(const std::filesystem::path& file) {
  std::ifstream in(file);
  long port = 0;
  // "43210" gives 43210; a missing file, text, "80", "70000" or a number too big for a long gives
  // 0, and start() then takes any free port.
  if (!(in >> port) || port < 1024 || port > 65535) return 0;
  return static_cast<int>(port);
}

}  // namespace

// Runs on run()'s thread after a signal. No hook is asked with CloseRequested, so unlike close()
// this cannot be prevented, and no window-closed message goes to the pages.
void WebHost::Impl::close_every_window() {
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> closing;
  {
    std::lock_guard lock(state_mu);
    // Empties the shared map in one step. The hooks then run without the lock, and window() finds
    // none of these windows while they do.
    closing.swap(windows);
  }
  for (auto& [label, window] : closing) {
    WindowEvent destroyed{WindowEventKind::Destroyed};
    if (app_spec().on_window_event) app_spec().on_window_event(self, *window, destroyed);
  }
  self.exit(0);
}

WebHost::WebHost(AppSpec app_spec, Options options)
    : impl_(std::make_unique<Impl>(*this, std::move(app_spec), std::move(options))) {}

WebHost::~WebHost() {
  // Covers a host whose run() was never called; after run() it has no effect.
  impl_->stop();
  // Before the loop they belong to.
  impl_->signals.reset();
  impl_->server.reset();
  // Our own loop ends with its connections; the program's runs on.
  impl_->own_runtime.reset();
}

Result<void> WebHost::start() {
  Impl& impl = *impl_;
  raise_descriptor_limit();
  // Stale uploads are removed before the server accepts anything, so the sweep cannot meet a file
  // of this run.
  if (!impl.options.upload_dir.empty()) {
    auto uploads = std::make_unique<Uploads>(impl.options.upload_dir, impl.options.max_upload_bytes,
                                             kKeepFreeBytes);
    uploads->remove_stale();
    impl.routes->set_uploads(std::move(uploads));
  }
  std::weak_ptr<Routes> routes = impl.routes;
  // The accept callback needs the server it belongs to, set before it starts.
  auto itself = std::make_shared<std::weak_ptr<Server>>();
  // The callback holds weak pointers: a strong one to its own server would be a cycle that keeps
  // it alive for good. A connection that arrives once the routes or the server have gone gets no
  // session.
  auto server = std::make_shared<Server>(
      impl.rt->io_context(), impl.options.limits.connections,
      [routes, itself, limits = impl.options.limits](Server::Socket socket) {
        auto alive = routes.lock();
        auto owner = itself->lock();
        if (!alive || !owner) return;
        std::make_shared<HttpSession>(std::move(socket), owner, alive, limits)->start();
      });
  *itself = server;
  impl.server = server;
  int port = 0;
  // A fixed port ignores the file. With port 0 and 43210 in the file, 43210 is tried first; if
  // bind() gives 0 because it is taken, the next call binds port 0, which lets the system choose.
  if (impl.options.port == 0 && !impl.options.port_file.empty()) {
    const int last = remembered_port(impl.options.port_file);
    if (last > 0) port = server->bind(last);
  }
  if (port == 0) port = server->bind(impl.options.port);
  if (port == 0)
    return Error::io("cannot listen on 127.0.0.1:" + std::to_string(impl.options.port));
  impl.port = port;
  // Takes the port that was bound, since the one in the options may be 0.
  impl.routes->page().set_port(port);
  // Browser tests that watch or stand in for commands as HTTP requests
  // keep the page's calls on that path.
  const char* over_http = std::getenv("TESSALOOM_TEST_COMMANDS_OVER_HTTP");
  // Exactly "1" turns the socket off; unset, empty or any other value leaves it on.
  const bool socket = !over_http || std::string_view(over_http) != "1";
  impl.routes->set_socket(socket);
  impl.routes->set_media_deadline(impl.options.media_deadline);
  impl.routes->set_command_deadline(impl.options.command_deadline);
  impl.routes->set_socket_kept_bytes(impl.options.socket_kept_bytes);
  impl.socket_port = socket ? port : 0;

  // Everything is one origin here: the schemes live under path prefixes and
  // commands go to our own paths, so those sources fold into 'self'.
  std::set<std::string> schemes;
  for (const auto& [name, handler] : impl.app_spec().schemes) schemes.insert(name);
  const int socket_port = impl.socket_port;
  impl.routes->set_policy(detail::adapt_csp(impl.app_spec().csp, [&](std::string_view source) {
    std::string s(source);
    if (s == "ipc:" && socket_port)
      return std::vector<std::string>{"'self'", "ws://127.0.0.1:" + std::to_string(socket_port),
                                      "ws://localhost:" + std::to_string(socket_port)};
    if (s == "ipc:" || s == "http://ipc.localhost") return std::vector<std::string>{"'self'"};
    // Drops the colon before the lookup, as scheme names are kept without it.
    if (!s.empty() && s.back() == ':' && schemes.count(s.substr(0, s.size() - 1)))
      return std::vector<std::string>{"'self'"};
    for (const auto& name : schemes)
      if (s == "http://" + name + ".localhost") return std::vector<std::string>{"'self'"};
    return std::vector<std::string>{s};
  }));
  impl.watch_signals();
  // Comes last: requests may arrive on the loop's threads from here on, and they need the policy,
  // deadlines and port set above.
  server->start();
  return error::ok();
}

int WebHost::run() {
  // Set-up fails by returning a text or by throwing. Either way the main loop is not entered and
  // the port file is left as it was. Tasks posted during set-up wait in the queue until the loop
  // starts.
  if (impl_->app_spec().setup) {
    std::optional<std::string> failure;
    try {
      failure = impl_->app_spec().setup(*this);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      std::fprintf(stderr, "setup failed: %s\n", failure->c_str());
      impl_->stop();
      return 101;
    }
  }
  // After set-up, which makes the data directory on a first start.
  if (impl_->options.port == 0 && !impl_->options.port_file.empty()) {
    // A failed write is reported and the run goes on; it costs no more than the same port next
    // time.
    const std::string text = std::to_string(impl_->port) + "\n";
    if (auto kept = util::atomic_file::write(
            impl_->options.port_file,
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        !kept.ok())
      std::fprintf(stderr, "web host: cannot keep the port: %s\n", kept.error().text().c_str());
  }
  MainQueue& q = *impl_->queue;
  std::unique_lock lock(q.mu);
  // Tested before each task, so tasks still queued when exit() is called do not run. After a wait
  // the loop starts over, which also covers a wake-up without a task.
  while (!q.exiting) {
    if (q.tasks.empty()) {
      q.cv.wait(lock);
      continue;
    }
    auto task = std::move(q.tasks.front());
    q.tasks.pop_front();
    // A task may call post() or exit(), which lock this same mutex; holding it here would
    // deadlock.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
    }
    // Destroys the captures before locking again, since their destructors may post as well.
    task = nullptr;
    lock.lock();
  }
  // Dropping the queued calls answers each with its dropped-reply error.
  std::deque<std::function<void()>> dropped;
  // Swapped out under the lock and destroyed outside it, for the same reason. post() refuses by
  // now, so the queue stays empty.
  dropped.swap(q.tasks);
  int code = q.exit_code;
  lock.unlock();
  dropped.clear();
  // After the dropped calls, so that their answers are made before the server stops.
  impl_->stop();
  return code;
}

bool WebHost::restart_requested() const {
  std::lock_guard lock(impl_->queue->mu);
  return impl_->queue->restart;
}

// Meaningful after start(): until then the port in it is 0.
std::string WebHost::secret_url() const {
  return origin() + "/?token=" + impl_->routes->page().token();
}
std::string WebHost::origin() const { return impl_->host_origin(); }
int WebHost::port() const { return impl_->port; }
int WebHost::socket_port() const { return impl_->socket_port; }

std::vector<std::string> WebHost::window_log() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->window_log;
}

// Null for an unknown label. The caller shares ownership, so the window object outlives a close
// for as long as it is held.
std::shared_ptr<Window> WebHost::window(std::string_view label) {
  std::lock_guard lock(impl_->state_mu);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

Result<void> WebHost::create_window(const WindowConfig& config) {
  bool print = false;
  {
    std::lock_guard lock(impl_->state_mu);
    if (impl_->windows.count(config.label))
      return Error::io("a window labelled " + config.label + " already exists");
    impl_->windows.emplace(config.label, std::make_shared<WebWindow>(*impl_, config));
    // True for the first window alone, and then only if the options ask for the URL. The flag is
    // set under the lock, so two windows created at once cannot both print.
    print = impl_->options.print_url && !impl_->url_printed;
    impl_->url_printed = true;
  }
  if (print) {
    std::printf("%s\n", secret_url().c_str());
    // stdout into a pipe is buffered in blocks, so a program waiting for the URL would not see it
    // without this.
    std::fflush(stdout);
  }
  return error::ok();
}

Result<void> WebHost::create_tray(TrayConfig) {
  // Nothing could bring a hidden window back: a close must stay a close.
  return Error::io("a browser page has no system tray");
}

bool WebHost::has_tray(std::string_view) { return false; }

// The event name is quoted as a JSON string, while the payload goes in as JSON: an event "saved"
// with payload 1 carries "event":"saved","payload":1.
void WebHost::emit(std::string_view event, std::string_view json) {
  impl_->routes->broadcast("data: {\"kind\":\"event\",\"event\":" + detail::json_string(event) +
                           ",\"payload\":" + detail::normalize_json(json) + "}\n\n");
}

void WebHost::send_channel(std::uint64_t id, std::string_view json) {
  impl_->routes->broadcast("data: {\"kind\":\"channel\",\"id\":" + std::to_string(id) +
                           ",\"payload\":" + detail::normalize_json(json) + "}\n\n");
}

// The first call wins: exit(3) followed by exit(0) ends with 3. It returns at once and does not
// wait for run().
void WebHost::exit(int code) {
  std::lock_guard lock(impl_->queue->mu);
  if (impl_->queue->exiting) return;
  impl_->queue->exiting = true;
  impl_->queue->exit_code = code;
  impl_->queue->cv.notify_all();
}

// Sets the flag before calling exit(), so run() cannot return while the flag is still unset. The
// inner scope frees the mutex, which exit() locks again.
void WebHost::restart() {
  {
    std::lock_guard lock(impl_->queue->mu);
    impl_->queue->restart = true;
  }
  exit(0);
}

// After exit() the task is dropped without a word to the caller.
void WebHost::post(std::function<void()> task) { impl_->queue->post(std::move(task)); }

Result<std::string> WebHost::offer_download(const std::filesystem::path& file,
                                            std::string_view file_name, bool remove_after) {
  return std::string(kDownloadPrefix) +
         impl_->routes->downloads().offer(file, file_name, remove_after);
}

std::string WebHost::session_for_next_run() const { return impl_->routes->page().session(); }

// The caller owns the returned descriptor. The write end is closed here, so the reader meets the
// end of the file right after the session.
Result<int> hand_over_session(std::string_view session) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::io(std::strerror(errno));
  // 64 bytes fit a pipe's buffer: the write cannot block.
  const ssize_t n = ::write(fds[1], session.data(), session.size());
  ::close(fds[1]);
  // A short write counts as a failure, as does -1, hence the signed comparison. The read end loses
  // its close-on-exec flag only after the whole session is in the pipe.
  if (n != static_cast<ssize_t>(session.size()) || ::fcntl(fds[0], F_SETFD, 0) != 0) {
    ::close(fds[0]);
    return Error::io("cannot hand the session over");
  }
  return fds[0];
}

std::string WebHost::scheme_origin(std::string_view scheme) const {
  return origin() + std::string(kSchemePrefix) + std::string(scheme);
}

Result<void> WebHost::open_url(std::string_view url) {
  if (!detail::is_openable_url(url)) return Error::url("refusing to open " + std::string(url));
  return detail::spawn_detached({"xdg-open", std::string(url)});
}

void WebHost::open_file_dialog(FileDialogOptions,
                               std::function<void(std::optional<std::string>)> done) {
  // A browser page cannot hand us a path: the dialog counts as cancelled.
  post([done = std::move(done)] { done(std::nullopt); });
}

void WebHost::save_file_dialog(FileDialogOptions,
                               std::function<void(std::optional<std::string>)> done) {
  // Posted rather than called, so the callback runs on run()'s thread and not inside the caller,
  // as with the open dialog.
  post([done = std::move(done)] { done(std::nullopt); });
}

// Prints the message to stderr and carries on as if it had been dismissed; nobody is waited for.
void WebHost::message_dialog(MessageKind, std::string title, std::string text,
                             std::function<void()> done) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  post(std::move(done));
}

}  // namespace shell::web
