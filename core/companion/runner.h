// The one way the local services start outside programs (docker and the
// Windows tools): an argument vector, never a shell; an empty standard
// input; both output streams drained together. A started program is an
// outcome whatever its exit code; only a program that cannot be started (or
// a probe that outlives its time-out) is an error. Blocks the calling
// thread: run it on the blocking pool. Holds no shared state, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace companion::runner {

// Large blocks come from the kernel already populated: touching fresh pages
// one fault at a time cost more than the whole copy (tens of MB of output).
template <class T>
struct PopulatedAllocator {
  using value_type = T;
  static constexpr std::size_t kMinMapped = std::size_t{1} << 20;
  PopulatedAllocator() = default;
  template <class U>
  PopulatedAllocator(const PopulatedAllocator<U>&) {}  // NOLINT
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n);
  bool operator==(const PopulatedAllocator&) const { return true; }
};

// Output bytes: a std::string with the allocator above; views as usual.
using Bytes = std::basic_string<char, std::char_traits<char>, PopulatedAllocator<char>>;

struct CommandOutput {
  std::uint32_t exit_code = 0;  // 128 + signal number when the child was killed
  Bytes stdout_bytes;
  Bytes stderr_bytes;
};

// Probe commands of docker get this much time; a wedged daemon must not hold
// a pool thread for good. Long operations (pull, run) have no limit.
inline constexpr std::chrono::seconds kProbeTimeout{20};

// Runs `program` (looked up on PATH unless it holds a "/") with `args`, each
// one argument unchanged. Fails with Error::io whose text is the user text:
// "无法执行 {program}：{reason} (os error {n})" when it cannot be started, or
// the time-out text when `time_limit` passed (the child is then killed and
// reaped).
Result<CommandOutput> run_program(std::string_view program, const std::vector<std::string>& args,
                                  std::optional<std::chrono::milliseconds> time_limit = {});

// run_program for `docker`; the start failure carries the hint to install and
// start Docker, and the probes (info, version, --version, port, inspect)
// run under kProbeTimeout.
Result<CommandOutput> run_docker(const std::vector<std::string>& args);

// True for the docker commands that run under kProbeTimeout.
bool is_probe(const std::vector<std::string>& args);

// Bytes as UTF-8 with U+FFFD for every ill-formed sequence.
std::string decode(std::string_view bytes);
// decode() without Unicode White_Space at both ends.
std::string decode_trimmed(std::string_view bytes);

// The trimmed standard error when it holds anything, else the trimmed
// standard output (possibly empty). Never fails.
std::string command_error_text(const CommandOutput& output);

}  // namespace companion::runner
