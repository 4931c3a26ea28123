#include "core/util/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace core_util_spawn_test {

namespace {

// Everything written to `fd` until its last writer closed it.
std::string read_to_end(int fd) {
  std::string out;
  char chunk[256];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child gets the streams it is given and, of ours, nothing else: a
// descriptor left inheritable (another thread's pipe mid-hand-over) is closed.
TEST(SpawnTest, ChildGetsItsStreamsAndNoOtherDescriptor) {
  int leak[2], out[2];
  ASSERT_EQ(::pipe(leak), 0);  // inheritable on purpose
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string probe = "read line; echo \"in:$?\"; for fd in " + std::to_string(leak[0]) +
                            " " + std::to_string(leak[1]) +
                            "; do [ -e /proc/self/fd/$fd ] && echo open || echo closed; done";
  auto pid = util::spawn::start({"sh", "-c", probe}, {util::spawn::kNull, out[1], out[1]});
  ::close(out[1]);
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  // `read` at the end of /dev/null fails: the child's input was empty, not ours.
  EXPECT_EQ(read_to_end(out[0]), "in:1\nclosed\nclosed\n");
  ::close(out[0]);
  EXPECT_EQ(wait_for(*pid), 0);
}

TEST(SpawnTest, AFailedStartCarriesItsErrno) {
  auto missing = util::spawn::start({"tessaloom-no-such-program"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().system_errno(), ENOENT);
  EXPECT_EQ(util::spawn::start({}).error().system_errno(), EINVAL);
  // A stream that is not a descriptor of ours starts no child.
  auto bad_stream = util::spawn::start({"true"}, {util::spawn::kInherit, 1'000'000});
  ASSERT_FALSE(bad_stream.ok());
  EXPECT_EQ(bad_stream.error().system_errno(), EBADF);
}

}  // namespace

}  // namespace core_util_spawn_test
