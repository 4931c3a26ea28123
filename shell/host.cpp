#include <unistd.h>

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
    if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      long port = std::strtol(args[i + 1].c_str(), &end, 10);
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

[[noreturn]] void reexecute(char** argv) {
  std::fflush(nullptr);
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
  if (actual.kind == HostChoice::Kind::Gtk) {
    code = gtk::run(std::move(app_spec), &restart);
  } else {
    web::WebHost host(std::move(app_spec), web::Options{actual.port, true, actual.port_file});
    if (auto started = host.start(); !started.ok()) return started.error();
    code = host.run();
    restart = host.restart_requested();
  }
  if (restart) {
    std::vector<char*> args;
    for (auto& a : original) args.push_back(a.data());
    args.push_back(nullptr);
    reexecute(args.data());
  }
  return code;
}

}  // namespace shell
