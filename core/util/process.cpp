/*
 * Starts a child with three pipes, collects its two outputs with poll(), then waits for its exit,
 * all under one deadline. Both outputs are read side by side, since a child blocked on a full pipe
 * that nobody reads would never finish.
 */
#include "core/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/util/spawn.h"

namespace util::process {
namespace {

// Closes whatever is still open when run() returns early; closed ends are set to -1 so that none
// is closed twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_all(); }
  void close_all() {
    for (int& f : fd)
      if (f >= 0) {
        ::close(f);
        f = -1;
      }
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<Output> run(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
  if (argv.empty()) return Error::io("no program to run");
  Pipe out, err, in;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0 ||
      ::pipe2(in.fd, O_CLOEXEC) != 0)
    return Error::io_errno("pipe", errno);

  const pid_t pid = TRY(spawn::start(argv, {in.fd[0], out.fd[1], err.fd[1]}));
  // With no write end left, the child reads end of file at once.
  in.close_all();
  // The parent must drop its copies of the write ends, or read() would never report end of file.
  out.close_end(1);
  err.close_end(1);

  Output result;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool timed_out = false;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    // Worked out anew each round, so interruptions and small outputs don't extend the limit. Less
    // than a whole millisecond rounds to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips negative descriptors, so a finished stream no longer wakes the loop; the
        // Pipe still closes the real one.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }

  int status = 0;
  // The child may close its outputs and go on running; the limit holds still.
  while (!timed_out) {
    // WNOHANG keeps the wait bounded: the child is asked about every 2 ms until the deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    // SIGKILL can't be caught, so this wait is short; it reaps the child, which would otherwise
    // stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out) return Error::io(argv[0] + " ran past its time limit");
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace util::process
