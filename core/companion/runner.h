// The one way the local services start outside programs (docker and the
// Windows tools): an argument vector, never a shell; an empty standard
// input; both output streams drained together. A started program is an
// outcome whatever its exit code; only a program that cannot be started (or
// a probe that outlives its time-out) is an error. Blocks the calling
// thread: run it on the blocking pool. Holds no shared state, any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace companion::runner {

// The bytes of one output stream. The runner reads straight into the tail;
// past kMappedFrom the storage is a mapping of its own that grows in place
// (mremap, no copy) and asks for transparent huge pages: on our VMs a fault
// per 4 KiB page cost ten times the copying of tens of MB of output.
// Capacity stays within twice the size (64 KiB at least). Move-only.
class Bytes {
 public:
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

  Bytes() = default;
  explicit Bytes(std::string_view text);
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: read like a string
  friend bool operator==(const Bytes& a, std::string_view b) { return a.view() == b; }

  // Room for at least `n` more bytes; returns where they go and sets `room`
  // to all the space there is. Throws std::bad_alloc like a string would.
  char* tail(std::size_t n, std::size_t& room);
  // The next `n` bytes of the tail now belong to the contents.
  void commit(std::size_t n) { size_ += n; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::ostream& operator<<(std::ostream& out, const Bytes& bytes);

struct CommandOutput {
  std::uint32_t exit_code = 0;  // 128 + signal number when the child was killed
  Bytes stdout_bytes;
  Bytes stderr_bytes;
};

// Every docker call has a deadline, so a wedged daemon or registry never
// holds a pool thread (and its command) for good: probes are quick, a pull
// may move gigabytes, the rest (run, rm, cp, exec, restart, start, tag, …)
// wait on the daemon only.
inline constexpr std::chrono::seconds kProbeTimeout{20};
inline constexpr std::chrono::seconds kPullTimeout{1800};
inline constexpr std::chrono::seconds kDockerTimeout{120};
// `systemctl --user start|stop` of Docker Desktop's service.
inline constexpr std::chrono::seconds kServiceTimeout{90};

// Runs `program` (looked up on PATH unless it holds a "/") with `args`, each
// one argument unchanged. Fails with Error::io whose text is the user text:
// "无法执行 {program}：{reason} (os error {n})" when it cannot be started
// (carrying the errno and error::Reason::NotStarted),
// the time-out text when `time_limit` passed, or "读取 {program} 的输出失败：…"
// when its outputs cannot be read (in both last cases the child is killed
// and reaped).
Result<CommandOutput> run_program(std::string_view program, const std::vector<std::string>& args,
                                  std::optional<std::chrono::milliseconds> time_limit = {});

// run_program for `docker` under docker_time_limit(); the start failure
// carries the hint to install and start Docker, and a time-out says which
// docker command did not end and what to check.
Result<CommandOutput> run_docker(const std::vector<std::string>& args);

// True for the docker commands that run under kProbeTimeout.
bool is_probe(const std::vector<std::string>& args);
// The deadline of a docker call: kProbeTimeout for probes, kPullTimeout for
// `pull`, kDockerTimeout for every other.
std::chrono::milliseconds docker_time_limit(const std::vector<std::string>& args);

// Bytes as UTF-8 with U+FFFD for every ill-formed sequence.
std::string decode(std::string_view bytes);
// decode() without Unicode White_Space at both ends.
std::string decode_trimmed(std::string_view bytes);

// The trimmed standard error when it holds anything, else the trimmed
// standard output (possibly empty). Never fails.
std::string command_error_text(const CommandOutput& output);

// `text` behind "Docker 没有运行（请先启动 Docker Desktop）：" when docker's
// `words` say its daemon cannot be reached (the CLI says so in English).
std::string with_daemon_lead(std::string text, std::string_view words);

}  // namespace companion::runner
