/*
 * Starts a helper that mounts a tmpfs in its own namespace, waits on a pipe for its answer, then
 * fills the mount through the helper's /proc entry. The constructor sets dir_ as its very last
 * step, so each early return leaves ok() false and why_ naming the stage that failed. The
 * destructor copes with any of these stages by checking which members were set.
 */
#include "tests/support/full_file_system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "core/util/spawn.h"

namespace testing_support {
namespace {

// Pages of tmpfs; small, so filling it is quick.
constexpr const char* kSize = "size=64k";
constexpr auto kStartLimit = std::chrono::seconds(20);

// Writes into `file` until the system says ENOSPC; false when it never does.
bool fill(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> chunk(4096, 'f');
  bool full = false;
  // At most 1024 chunks of 4096 bytes, 4 MiB in all against a 64k mount, so a file system with
  // room to spare ends the loop with false.
  for (int i = 0; i < 1024 && !full; ++i) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) full = errno == ENOSPC;
    if (n < 0 && !full) break;
  }
  ::close(fd);
  return full;
}

}  // namespace

FullFileSystem::FullFileSystem() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaloom-full-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    why_ = "mkdtemp failed";
    return;
  }
  mount_point_ = pattern;
  int in[2], out[2];
  // Close-on-exec keeps in[1] out of the helper; if it held the write end of its own standard
  // input, cat would never see the end of it.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    why_ = "pipe failed";
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    why_ = "pipe failed";
    return;
  }
  // The helper says "ready" once the tmpfs is there and holds it until its
  // standard input closes.
  auto started = util::spawn::start({"unshare", "-rm", "sh", "-c",
                                     std::string("mount -t tmpfs -o ") + kSize +
                                         " tmpfs \"$1\" && echo ready && exec cat >/dev/null",
                                     "sh", mount_point_.string()},
                                    {in[0], out[1], out[1]});
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the start is checked, so the destructor closes it after a failed start as well.
  hold_fd_ = in[1];
  if (!started.ok()) {
    ::close(out[0]);
    why_ = "unshare: " + started.error().text();
    return;
  }
  pid_ = *started;

  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // The answer may arrive in pieces, so reading goes on to a line end; the time left is worked out
  // anew each round, which makes kStartLimit bound the whole wait.
  while (said.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Standard error shares this pipe, so a complaint from unshare or mount ends up in `said` and
  // from there in why_.
  if (said != "ready\n") {
    ::kill(pid_, SIGKILL);
    why_ = "no mount namespace: " + (said.empty() ? std::string("no answer") : said);
    return;
  }
  // The mount exists only in the helper's namespace, and mount_point_ looks empty from here. Both
  // unshare and sh exec their successor, so pid_ is still the process that holds the mount; pid
  // 4321 and /tmp/x give /proc/4321/root/tmp/x.
  const std::filesystem::path inside =
      "/proc/" + std::to_string(pid_) + "/root" + mount_point_.string();
  if (!fill(inside / "filler")) {
    why_ = "the tmpfs at " + inside.string() + " did not fill up";
    return;
  }
  dir_ = inside;
}

FullFileSystem::~FullFileSystem() {
  // Must come before waitpid: cat runs until its input closes, so waiting first would hang.
  if (hold_fd_ >= 0) ::close(hold_fd_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!mount_point_.empty()) ::rmdir(mount_point_.c_str());
}

}  // namespace testing_support
