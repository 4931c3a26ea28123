/*
 * Runs a child process to its end and collects its raw output streams and exit code. run_program
 * and run_docker share one routine, run, and differ in time limit, start error wording and timeout
 * hint. It drains both pipes in a single poll loop on the calling thread, then reaps the child,
 * killing it first on a timeout, a poll error or lack of memory. The output lands in Bytes, a
 * growing buffer that starts on the heap and moves to a memory mapping once it is large. The
 * decoding helpers turn those bytes into text for messages.
 */
#include "core/companion/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <utility>

#include "core/util/spawn.h"
#include "core/util/utf8.h"

namespace companion::runner {

namespace {

// Small outputs (most docker probes) stay on the heap.
constexpr std::size_t kFirstCapacity = 64 * 1024;

// Reports failure as bad_alloc, like the heap path in tail(), so callers handle both kinds of
// memory alike.
char* map_bytes(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Refused where huge pages are switched off; ordinary pages still work.
  (void)::madvise(p, n, MADV_HUGEPAGE);
  return static_cast<char*>(p);
}

}  // namespace

Bytes::Bytes(std::string_view text) {
  if (text.empty()) return;
  std::size_t room = 0;
  std::memcpy(tail(text.size(), room), text.data(), text.size());
  commit(text.size());
}

// The source is left empty with a null pointer, so its destructor frees nothing.
Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  // Without this test a self-assignment would release the very bytes it is about to take.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Bytes::~Bytes() { release(); }

void Bytes::release() {
  if (data_ == nullptr) return;
  // The capacity alone tells which kind of memory this is, so the threshold must stay the one
  // tail() allocates by.
  if (capacity_ >= kMappedFrom) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// Gives a place for at least `n` bytes behind the current ones and sets `room` to all the spare
// capacity. The size stays as it is until commit(). Growth may move the buffer, so earlier
// pointers into it are no longer valid. With 60 KiB used of 64, a request for 64 KiB finds 4 free
// and doubles the capacity to 128, leaving 68.
char* Bytes::tail(std::size_t n, std::size_t& room) {
  if (capacity_ - size_ < n) {
    std::size_t next = capacity_ != 0 ? capacity_ : kFirstCapacity;
    while (next - size_ < n) {
      // Stops long before the doubling could wrap around and make the loop accept a buffer that is
      // too small.
      if (next > std::numeric_limits<std::size_t>::max() / 4) throw std::bad_alloc();
      next *= 2;
    }
    char* grown = nullptr;
    if (next < kMappedFrom) {
      // The result is held apart from data_: when realloc fails the old block still exists, and
      // data_ must go on owning it.
      grown = static_cast<char*>(std::realloc(data_, next));
      if (grown == nullptr) throw std::bad_alloc();
    } else if (capacity_ < kMappedFrom) {
      // realloc cannot turn a heap block into a mapping, so the bytes are copied once, when the
      // threshold is crossed. A first request that is already large also comes here, with nothing
      // to copy and a null pointer to free.
      grown = map_bytes(next);
      if (size_ != 0) std::memcpy(grown, data_, size_);
      std::free(data_);
    } else {
      // The kernel moves the page tables, not the bytes.
      void* p = ::mremap(data_, capacity_, next, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      (void)::madvise(p, next, MADV_HUGEPAGE);
      grown = static_cast<char*>(p);
    }
    data_ = grown;
    capacity_ = next;
  }
  room = capacity_ - size_;
  return data_ + size_;
}

std::ostream& operator<<(std::ostream& out, const Bytes& bytes) {
  return out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// The least room a read gets; later reads get all the spare capacity.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kPipeSize = 1 << 20;

// Owns one descriptor and cannot be copied, so each is closed once, on every way out of run().
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Storing through this pointer closes nothing; use it only while the object is empty.
  int* put() { return &fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string system_message(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in `buffer`.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

// Death by a signal follows the shell's convention of 128 plus the signal number: SIGKILL, 9,
// becomes 137.
std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string start_error(std::string_view program, int errnum) {
  return "无法执行 " + std::string(program) + "：" + system_message(errnum);
}

// Carries the errno and the NotStarted reason beside the text, so a caller can tell a program that
// never ran from one that failed.
Error not_started(std::string_view program, std::string (*start_failure)(std::string_view, int),
                  int errnum) {
  return Error::io(start_failure(program, errnum))
      .with_errno(errnum)
      .with_reason(error::Reason::NotStarted);
}

// What both routines share; `start_failure` words a start error.
Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> time_limit,
                          std::string (*start_failure)(std::string_view, int),
                          std::string_view timeout_hint) {
  Fd out_read, out_write, err_read, err_write;
  {
    int out[2], err[2];
    // Close-on-exec keeps children started elsewhere in the process from inheriting the write
    // ends; a copy held there would delay the end of file we wait for.
    if (::pipe2(out, O_CLOEXEC) != 0) return not_started(program, start_failure, errno);
    *out_read.put() = out[0];
    *out_write.put() = out[1];
    if (::pipe2(err, O_CLOEXEC) != 0) return not_started(program, start_failure, errno);
    *err_read.put() = err[0];
    *err_write.put() = err[1];
    // Fewer hand-overs between writer and reader for large outputs; refused
    // past the user's pipe quota, where the default size still works.
    (void)::fcntl(out_read.get(), F_SETPIPE_SZ, kPipeSize);
    (void)::fcntl(err_read.get(), F_SETPIPE_SZ, kPipeSize);
  }

  const std::string name(program);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = util::spawn::start(argv, {util::spawn::kNull, out_write.get(), err_write.get()});
  if (!started.ok()) return not_started(program, start_failure, started.error().system_errno());
  const pid_t pid = *started;
  // Our copies of the write ends must go before reading starts, or the pipes would never report
  // end of file.
  out_write.reset();
  err_write.reset();

  CommandOutput result;
  // A steady clock, so that a change of the system time neither shortens nor extends the limit.
  const auto deadline = time_limit ? std::chrono::steady_clock::now() + *time_limit
                                   : std::chrono::steady_clock::time_point::max();
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  Bytes* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int open_streams = 2;
  bool timed_out = false;
  bool out_of_memory = false;
  int poll_error = 0;
  // Both streams are read as they fill. Reading one to its end first could hang: the child blocks
  // on the other full pipe and never closes the first.
  while (open_streams > 0 && !out_of_memory && poll_error == 0) {
    int wait_ms = -1;
    if (time_limit) {
      // The conversion drops fractions: 1.7 ms left waits 1 ms, and less than one millisecond
      // counts as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      // An interrupted poll just goes round again, with the remaining time worked out anew.
      if (errno != EINTR) poll_error = errno;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor, which is how a finished stream is left out. Any event
      // leads to a read, as a hang-up without data must be read to see the end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::size_t room = 0;
      char* into = nullptr;
      // Caught here because the child must be killed and reaped before the error is returned. The
      // break leaves only the inner loop; the flag ends the outer one.
      try {
        into = sinks[i]->tail(kReadChunk, room);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
        break;
      }
      const ssize_t n = ::read(fds[i].fd, into, room);
      if (n > 0) {
        sinks[i]->commit(static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  int status = 0;
  if (out_of_memory) {
    ::kill(pid, SIGKILL);
    reap(pid, status);
    return Error::io("读取 " + name + " 的输出失败：内存不足");
  }
  if (poll_error != 0) {
    // Its outputs can no longer be drained, so it might block writing them
    // for good: end it rather than wait for an exit that may never come.
    ::kill(pid, SIGKILL);
    reap(pid, status);
    return Error::io("读取 " + name + " 的输出失败：" + system_message(poll_error));
  }
  if (!timed_out && time_limit) {
    // The child may close its outputs and go on running; the limit holds still.
    for (;;) {
      // waitpid takes no time limit, so the exit is polled, with a pause of 2 ms between tries.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  } else if (!timed_out) {
    reap(pid, status);
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no limit; it keeps the child from
    // staying behind as a zombie. Output read so far is dropped with the result.
    reap(pid, status);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*time_limit).count();
    std::string text = "执行 " + name;
    if (!args.empty()) text += " " + args.front();
    text += " 超时：" + std::to_string(seconds) + " 秒内没有结束，已强制停止";
    text += timeout_hint;
    return Error::io(std::move(text));
  }
  result.exit_code = exit_code_of(status);
  return result;
}

std::string plain_start_error(std::string_view program, int errnum) {
  return start_error(program, errnum);
}

std::string docker_start_error(std::string_view program, int errnum) {
  return start_error(program, errnum) + "（请确认已安装并启动 Docker Desktop）";
}

}  // namespace

Result<CommandOutput> run_program(std::string_view program, const std::vector<std::string>& args,
                                  std::optional<std::chrono::milliseconds> time_limit) {
  return run(program, args, time_limit, &plain_start_error, "");
}

// Looks only at the leading words: "image inspect" is a probe, "image ls" is not, and neither is a
// command that begins with a global option.
bool is_probe(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& first = args.front();
  if (first == "info" || first == "version" || first == "--version" || first == "port" ||
      first == "inspect" || first == "context")
    return true;
  return args.size() >= 2 && (first == "image" || first == "container") && args[1] == "inspect";
}

// Every docker command gets a limit: "inspect" takes kProbeTimeout, "pull" kPullTimeout, and
// others such as "cp" or "restart" kDockerTimeout.
std::chrono::milliseconds docker_time_limit(const std::vector<std::string>& args) {
  using std::chrono::milliseconds;
  if (is_probe(args)) return std::chrono::duration_cast<milliseconds>(kProbeTimeout);
  if (!args.empty() && args.front() == "pull")
    return std::chrono::duration_cast<milliseconds>(kPullTimeout);
  return std::chrono::duration_cast<milliseconds>(kDockerTimeout);
}

Result<CommandOutput> run_docker(const std::vector<std::string>& args) {
  const bool pull = !args.empty() && args.front() == "pull";
  return run("docker", args, docker_time_limit(args), &docker_start_error,
             pull ? "（镜像下载太慢或镜像源不通，请检查网络后重试）"
                  : "（Docker 没有响应，请确认它已正常启动）");
}

std::string decode(std::string_view bytes) { return util::utf8::to_valid(bytes); }

std::string decode_trimmed(std::string_view bytes) {
  // Well-formed output (the usual case) is trimmed before its one copy.
  if (util::utf8::is_valid(bytes)) return std::string(util::utf8::trim(bytes));
  const std::string text = decode(bytes);
  return std::string(util::utf8::trim(text));
}

// `words` is only searched, with case respected; `text` is what gets the lead, so a caller may
// already have put its own wording in front of docker's.
std::string with_daemon_lead(std::string text, std::string_view words) {
  for (std::string_view sign : {"Cannot connect to the Docker daemon", "error during connect",
                                "Is the docker daemon running", "docker daemon is not running"}) {
    if (words.find(sign) != std::string_view::npos)
      return "Docker 没有运行（请先启动 Docker Desktop）：" + text;
  }
  return text;
}

// Standard output is used only when standard error is blank after trimming; the result is empty
// when both are.
std::string command_error_text(const CommandOutput& output) {
  std::string err = decode_trimmed(output.stderr_bytes);
  if (!err.empty()) return err;
  return decode_trimmed(output.stdout_bytes);
}

}  // namespace companion::runner
