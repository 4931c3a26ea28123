// Serves a feed farm until SIGTERM or SIGINT.
//   refresh_farm_server --urls FILE [--feeds N] [--items M] [--delay-ms D]
//   [--no-validators] [--site-origin URL, "%N" standing for the feed number]
//                       [--port P]
// Writes the feed addresses to FILE, then prints "ready port=P" on standard
// output; at the end it prints "served full=N not_modified=N".
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/farm_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: refresh_farm_server --urls FILE [--feeds N] "
               "[--items M] [--delay-ms D]"
               " [--no-validators] [--site-origin URL] [--port P]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  bench_farm::FarmOptions options;
  std::string urls;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--urls")
      urls = value();
    else if (arg == "--feeds")
      options.feeds = std::stoul(value());
    else if (arg == "--items")
      options.items = std::stoul(value());
    else if (arg == "--delay-ms")
      options.delay = std::chrono::milliseconds(std::stol(value()));
    else if (arg == "--port")
      options.port = std::stoi(value());
    else if (arg == "--no-validators")
      options.validators = false;
    else if (arg == "--site-origin")
      options.site_origin = value();
    else
      usage();
  }
  if (urls.empty()) usage();

  // Block the stop signals in every thread (the server's inherit the mask)
  // until the main thread's sigsuspend, so none is lost or taken by a server
  // thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  bench_farm::FarmServer farm(options);
  if (!farm.start()) {
    std::fprintf(stderr, "refresh_farm_server: cannot bind 127.0.0.1:%d\n", options.port);
    return 1;
  }
  if (!farm.write_urls(urls)) {
    std::fprintf(stderr, "refresh_farm_server: cannot write %s\n", urls.c_str());
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::printf("ready port=%d\n", farm.port());
  std::fflush(stdout);
  while (g_stop == 0) sigsuspend(&previous);
  farm.stop();
  std::printf("served full=%zu not_modified=%zu\n", farm.full_responses(),
              farm.not_modified_responses());
  return 0;
}
