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
// negative when it failed.
inline double child_peak_mib(const std::function<bool()>& body,
                             const std::vector<std::string>& argv = {},
                             const std::vector<std::string>& env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (argv.empty()) _exit(body() ? 0 : 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss / 1024.0;
}

}  // namespace bench_support
