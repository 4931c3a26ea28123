// The shell over HTTP on 127.0.0.1, for machines without a display and for
// browser tests. One secret URL (printed on stdout) trades its token for a
// session cookie; every request must then carry it and name our own Host.
// Commands: POST /__cmd/{name} (bytes calls streamed to a private file when
// there is an upload directory) or a message on the command socket (a
// WebSocket upgrade on the same port); schemes: /__scheme/{name}/...;
// offered downloads: GET /__download/{id}; events and channel messages: one
// server-sent event stream per page, GET /__events. SIGTERM and SIGINT end
// run() as the page's close does.
// Construct, start() and run() on one thread; App methods from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/shell.h"
#include "shell/web/header_block.h"

namespace runtime {
class Runtime;
}

namespace shell::web {

struct Options {
  int port = 0;           // 0: a free port
  bool print_url = true;  // print the secret URL on stdout when the first window opens
  // With port 0: the port of the last run is read from here and taken again
  // when it is free, and the port in use is written here once set-up has
  // run, so the page's origin (and what it stores) survives a restart.
  std::filesystem::path port_file;
  // Where bytes calls are streamed (a 0700 directory, files 0600, each
  // removed once its call is answered); empty holds them in memory, up to
  // 64 MiB like every other request body.
  std::filesystem::path upload_dir;
  std::uint64_t max_upload_bytes = 4ull << 30;
  // The session of the run that restarted into this one (hand_over_session);
  // anything but 64 lower-case hex digits starts a new session.
  std::string session;
  // What a connection may hold before its request is read (tests narrow them).
  GateLimits limits;
  // How long a scheme request without a body (a media fetch) may wait for
  // its answer before it is answered 504.
  std::chrono::milliseconds media_deadline{30000};
  // How long a command's HTTP connection waits for its answer before it is
  // answered with an error (the command may still run; its seat stays).
  std::chrono::milliseconds command_deadline{std::chrono::minutes(30)};
  // The answers a command socket keeps for a client that does not take
  // them: one more past it closes the socket.
  std::size_t socket_kept_bytes = 64u << 20;
  // The event loop to serve on (the program's runtime); none: the host runs
  // a small one of its own.
  runtime::Runtime* runtime = nullptr;
};

class WebHost final : public App {
 public:
  WebHost(AppSpec app_spec, Options options);
  ~WebHost() override;
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Binds 127.0.0.1 and serves on background threads. Fails with Error::io.
  Result<void> start();
  // Runs the set-up hook, then the main loop until exit(); stops the server
  // and returns the exit code (101 when set-up failed).
  int run();
  bool restart_requested() const;
  // For a restart: this run's session, for hand_over_session().
  std::string session_for_next_run() const;

  // "http://127.0.0.1:{port}/?token={hex}", the one URL that opens a session.
  std::string secret_url() const;
  // "http://127.0.0.1:{port}"
  std::string origin() const;
  int port() const;
  // The command socket's port (a WebSocket on 127.0.0.1, the same as port()),
  // 0 when it is not up.
  int socket_port() const;
  // Window operations seen so far, "{label}:{op}", oldest first (tests).
  std::vector<std::string> window_log() const;

  std::shared_ptr<Window> window(std::string_view label) override;
  Result<void> create_window(const WindowConfig& config) override;
  Result<void> create_tray(TrayConfig config) override;
  bool has_tray(std::string_view id) override;
  void emit(std::string_view event, std::string_view json) override;
  void send_channel(std::uint64_t id, std::string_view json) override;
  void exit(int code) override;
  void restart() override;
  void post(std::function<void()> task) override;
  std::string scheme_origin(std::string_view scheme) const override;
  Result<void> open_url(std::string_view url) override;
  void open_file_dialog(FileDialogOptions options,
                        std::function<void(std::optional<std::string>)> done) override;
  void save_file_dialog(FileDialogOptions options,
                        std::function<void(std::optional<std::string>)> done) override;
  void message_dialog(MessageKind kind, std::string title, std::string text,
                      std::function<void()> done) override;
  std::string_view host_name() const override { return "web"; }
  Result<std::string> offer_download(const std::filesystem::path& file, std::string_view file_name,
                                     bool remove_after) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// For a restart, just before execv: a pipe's read end, inherited across the
// exec (and by nothing else: made here, after every other thread's last
// chance to start a child that could take it), from which the next run
// reads `session`, so the open page stays signed in. Fails with Error::io.
Result<int> hand_over_session(std::string_view session);

}  // namespace shell::web
