#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gtk/gtk_host.h"
#include "shell/shell.h"
#include "shell/web/web_host.h"

namespace shell {

HostChoice pick_host(const std::vector<std::string>& args,
                     const std::function<const char*(const char*)>& env) {
  auto lookup = [&](const char* name) -> const char* {
    return env ? env(name) : std::getenv(name);
  };
  HostChoice choice;
  bool want_web = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--host" && i + 1 < args.size()) want_web = args[i + 1] == "web";
    if (args[i] == "--host=web") want_web = true;
    std::string port_text;
    if (args[i] == "--port" && i + 1 < args.size()) port_text = args[i + 1];
    if (args[i].starts_with("--port=")) port_text = args[i].substr(7);
    if (!port_text.empty()) {
      char* end = nullptr;
      long port = std::strtol(port_text.c_str(), &end, 10);
      if (end && *end == '\0' && port >= 0 && port <= 65535) choice.port = static_cast<int>(port);
    }
  }
  auto set = [&](const char* name) {
    const char* v = lookup(name);
    return v && *v;
  };
  if (!want_web && (set("DISPLAY") || set("WAYLAND_DISPLAY"))) {
    choice.kind = HostChoice::Kind::Gtk;
    std::fprintf(stderr, "shell: using the GTK host\n");
  } else {
    choice.kind = HostChoice::Kind::Web;
    std::fprintf(stderr, want_web ? "shell: using the web host\n"
                                  : "shell: no display, using the web host\n");
  }
  return choice;
}

namespace {

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

// gtk_init takes these out of argv itself; the first group carries a value.
constexpr std::string_view kGtkValueOptions[] = {"--display",    "--class",       "--name",
                                                 "--gtk-module", "--gtk-debug",   "--gtk-no-debug",
                                                 "--gdk-debug",  "--gdk-no-debug"};
constexpr std::string_view kGtkFlags[] = {"--g-fatal-warnings"};

}  // namespace

std::optional<std::string> refused_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const bool inline_value = equals != std::string_view::npos;
    const auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return arg.substr(equals + 1);
      if (i + 1 < args.size()) return std::string_view(args[++i]);
      return std::nullopt;
    };
    if (name == "--host") {
      const auto host = value();
      if (!host || (*host != "web" && *host != "gtk")) return std::string(arg);
    } else if (name == "--port") {
      const auto port = value();
      if (!port || !is_port(*port)) return std::string(arg);
    } else if (std::find(std::begin(kGtkValueOptions), std::end(kGtkValueOptions), name) !=
               std::end(kGtkValueOptions)) {
      if (!value()) return std::string(arg);
    } else if (inline_value ||
               std::find(std::begin(kGtkFlags), std::end(kGtkFlags), name) == std::end(kGtkFlags)) {
      return std::string(arg);
    }
  }
  return std::nullopt;
}

std::string usage_text(std::string_view program) {
  std::string text = "Usage: ";
  text += program;
  text +=
      " [--host web|gtk] [--port N]\n"
      "\n"
      "Starts the feed reader on its data directory.\n"
      "\n"
      "  --host web   serve the interface on http://127.0.0.1 and print its address,\n"
      "               for machines without a display and for a browser of your own\n"
      "  --host gtk   open the desktop window (the default when a display is set)\n"
      "  --port N     the web host's port (0 to 65535; by default the last run's, when\n"
      "               it is free, else a free one)\n"
      "  --help       print this text and exit\n"
      "  --version    print the version and exit\n";
  return text;
}

namespace {

// Names the inherited pipe that carries the web session into a restarted
// run; the secret itself never goes into the environment or the arguments.
constexpr const char* kSessionFdVariable = "TESSALOOM_WEB_SESSION_FD";

// The session a restarting run handed over, read once and closed; empty
// when there is none.
std::string take_handed_session() {
  const char* text = std::getenv(kSessionFdVariable);
  if (!text) return {};
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  ::unsetenv(kSessionFdVariable);
  if (!end || *end != '\0' || fd < 3 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return {};
  std::string session(64, '\0');
  std::size_t got = 0;
  while (got < session.size()) {
    const ssize_t n = ::read(static_cast<int>(fd), session.data() + got, session.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(static_cast<int>(fd));
  session.resize(got);
  return session;
}

// The program's file as the link names it: the process takes the name of the file it runs, and
// through /proc/self/exe it would be called "exe". When that file is gone (replaced by an
// update), the link still runs the program this process was started from.
[[noreturn]] void reexecute(char** argv) {
  std::fflush(nullptr);
  std::string self(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n > 0 && static_cast<std::size_t>(n) < self.size()) {
    self.resize(static_cast<std::size_t>(n));
    execv(self.c_str(), argv);
  }
  execv("/proc/self/exe", argv);
  std::perror("restart failed");
  std::_Exit(1);
}

}  // namespace

Result<int> run(AppSpec app_spec, const HostChoice& choice, int argc, char** argv) {
  // GTK takes its own options out of argv; a restart needs them all.
  std::vector<std::string> original(argv, argv + argc);
  HostChoice actual = choice;
  if (actual.kind == HostChoice::Kind::Gtk && !gtk::init(&argc, &argv)) {
    std::fprintf(stderr, "shell: GTK cannot open the display, using the web host\n");
    actual.kind = HostChoice::Kind::Web;
  }
  int code = 0;
  bool restart = false;
  const std::string handed_session = take_handed_session();
  std::string next_session;
  if (actual.kind == HostChoice::Kind::Gtk) {
    code = gtk::run(std::move(app_spec), &restart);
  } else {
    web::Options options;
    options.port = actual.port;
    options.port_file = actual.port_file;
    options.upload_dir = actual.upload_dir;
    options.session = handed_session;
    options.runtime = actual.runtime;
    web::WebHost host(std::move(app_spec), std::move(options));
    if (auto started = host.start(); !started.ok()) return started.error();
    code = host.run();
    restart = host.restart_requested();
    if (restart) next_session = host.session_for_next_run();
  }
  if (restart) {
    std::vector<char*> args;
    for (auto& a : original) args.push_back(a.data());
    args.push_back(nullptr);
    // The page that asked for the restart stays signed in to the next run.
    // The pipe is made last: the runtime's workers still run, and a child
    // they start before the exec must not take it along.
    if (!next_session.empty())
      if (auto fd = web::hand_over_session(next_session); fd.ok())
        ::setenv(kSessionFdVariable, std::to_string(*fd).c_str(), 1);
    reexecute(args.data());
  }
  return code;
}

}  // namespace shell
