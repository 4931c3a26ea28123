// Starting a program found on PATH with an argument vector, never through a
// shell. Only the three standard streams go to the child: every other
// descriptor is closed in it, whatever another thread made inheritable in the
// middle of its own hand-over. The caller waits for the child. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error/error.h"

namespace util::spawn {

// What a standard stream of the child is: one of these or a descriptor of
// ours, which the child gets as that stream.
inline constexpr int kInherit = -1;  // the same as ours
inline constexpr int kNull = -2;     // /dev/null

struct Streams {
  int in = kInherit;
  int out = kInherit;
  int err = kInherit;
};

// Starts argv[0], looked up on PATH, with argv. Success is the child's pid.
// Fails with Error::io carrying the errno (system_errno()) when argv is empty
// (EINVAL), the child's streams cannot be set up, or the program cannot be
// started; no child runs then.
Result<pid_t> start(const std::vector<std::string>& argv, Streams streams = {});

}  // namespace util::spawn
