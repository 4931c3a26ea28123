// Runs an external program with an argument vector (never through a shell),
// found on PATH, capturing its standard output and standard error, within a
// time limit. Blocks the calling thread until the child ends: call it from
// the blocking pool or the set-up thread, never from a runtime worker.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace util::process {

struct Output {
  int exit_code = 0;  // 128 + signal number when the child was killed
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with argv[1..]; standard input is empty.
// Success holds the exit status and everything the child printed. Fails with
// Error::io when argv is empty, the program cannot be started, or it runs
// past `time_limit` (the child is then killed and reaped).
Result<Output> run(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit);

}  // namespace util::process
