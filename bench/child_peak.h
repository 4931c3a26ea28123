// Peak memory of work run in a child process, for the benchmarks that hold
// themselves to a memory budget beside a peer program.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench_support {

// Peak resident MiB of a child process that ran `body` (a function call), or
// exec'd `argv` when it is given, with `env` (NAME=value texts) set first;
// negative when it failed. A forked child's peak counts the pages it shares
// with this process, and an exec keeps that figure, so an exec'd program is
// measured by GNU time, which starts it from a small process of its own.
inline double child_peak_mib(const std::function<bool()>& body,
                             const std::vector<std::string>& argv = {},
                             const std::vector<std::string>& env = {}) {
  char report[] = "/tmp/tl-peak-XXXXXX";
  if (!argv.empty()) {
    const int fd = mkstemp(report);
    if (fd < 0) return -1;
    close(fd);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (argv.empty()) _exit(body() ? 0 : 1);
    std::vector<const char*> args = {"/usr/bin/time", "-f", "%M", "-o", report};
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execv(args[0], const_cast<char* const*>(args.data()));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  const bool ran =
      wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (argv.empty()) return ran ? usage.ru_maxrss / 1024.0 : -1;
  long kib = -1;
  if (FILE* f = std::fopen(report, "r")) {
    if (std::fscanf(f, "%ld", &kib) != 1) kib = -1;
    std::fclose(f);
  }
  unlink(report);
  return ran && kib >= 0 ? kib / 1024.0 : -1;
}

}  // namespace bench_support
