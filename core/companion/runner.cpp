#include "core/companion/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/util/utf8.h"

extern char** environ;

namespace companion::runner {

template <class T>
T* PopulatedAllocator<T>::allocate(std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kMinMapped) return std::allocator<T>().allocate(n);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<T*>(p);
}

template <class T>
void PopulatedAllocator<T>::deallocate(T* p, std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kMinMapped) {
    std::allocator<T>().deallocate(p, n);
    return;
  }
  ::munmap(p, bytes);
}

template struct PopulatedAllocator<char>;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int* put() { return &fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::string system_message(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in `buffer`.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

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

// What both routines share; `start_failure` words a start error.
Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> time_limit,
                          std::string (*start_failure)(std::string_view, int),
                          std::string_view timeout_hint) {
  Fd out_read, out_write, err_read, err_write;
  {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Error::io(start_failure(program, errno));
    *out_read.put() = out[0];
    *out_write.put() = out[1];
    if (::pipe2(err, O_CLOEXEC) != 0) return Error::io(start_failure(program, errno));
    *err_read.put() = err[0];
    *err_write.put() = err[1];
  }

  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), STDERR_FILENO);

  const std::string name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, name.c_str(), &spawn.actions, nullptr, argv.data(), environ);
  if (rc != 0) return Error::io(start_failure(program, rc));
  out_write.reset();
  err_write.reset();

  CommandOutput result;
  const auto deadline = time_limit ? std::chrono::steady_clock::now() + *time_limit
                                   : std::chrono::steady_clock::time_point::max();
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  Bytes* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int open_streams = 2;
  bool timed_out = false;
  std::string buffer(64 * 1024, '\0');
  while (open_streams > 0) {
    int wait_ms = -1;
    if (time_limit) {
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
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  int status = 0;
  if (!timed_out && time_limit) {
    // The child may close its outputs and go on running; the limit holds still.
    for (;;) {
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

bool is_probe(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& first = args.front();
  if (first == "info" || first == "version" || first == "--version" || first == "port" ||
      first == "inspect")
    return true;
  return args.size() >= 2 && (first == "image" || first == "container") && args[1] == "inspect";
}

Result<CommandOutput> run_docker(const std::vector<std::string>& args) {
  std::optional<std::chrono::milliseconds> limit;
  if (is_probe(args)) limit = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
  return run("docker", args, limit, &docker_start_error, "（Docker 没有响应，请确认它已正常启动）");
}

std::string decode(std::string_view bytes) { return util::utf8::to_valid(bytes); }

std::string decode_trimmed(std::string_view bytes) {
  const std::string text = decode(bytes);
  return std::string(util::utf8::trim(text));
}

std::string command_error_text(const CommandOutput& output) {
  std::string err = decode_trimmed(output.stderr_bytes);
  if (!err.empty()) return err;
  return decode_trimmed(output.stdout_bytes);
}

}  // namespace companion::runner
