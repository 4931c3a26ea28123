/*
 * Gathers descriptor actions for the child and the argument pointers, then hands both to
 * posix_spawnp. The first action that cannot be added stops the rest, and its errno is returned
 * before a process is made. Actions owns the list until start() returns, so every return path
 * releases it.
 */
#include "core/util/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace util::spawn {
namespace {

class Actions {
 public:
  Actions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~Actions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// 0 or the errno of adding the action that gives the child `stream` as `target`.
int add_stream(posix_spawn_file_actions_t* actions, int stream, int target) {
  if (stream == kInherit) return 0;
  if (stream == kNull) {
    return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                            target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // The child runs the actions in the order they were added, so a descriptor meant for a later
  // stream must not be a number that an earlier action has already replaced.
  return posix_spawn_file_actions_adddup2(actions, stream, target);
}

}  // namespace

Result<pid_t> start(const std::vector<std::string>& argv, Streams streams) {
  if (argv.empty()) return Error::io_errno("start", EINVAL);
  Actions actions;
  if (!actions.ok()) return Error::io_errno("start " + argv[0], ENOMEM);
  int rc = 0;
  for (const auto& [stream, target] :
       {std::pair{streams.in, STDIN_FILENO}, std::pair{streams.out, STDOUT_FILENO},
        std::pair{streams.err, STDERR_FILENO}}) {
    if (rc == 0) rc = add_stream(actions.get(), stream, target);
  }
  // Without it the child would keep whatever descriptor is inheritable now.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0) return Error::io_errno("start " + argv[0], rc);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so errno is not read.
  rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (rc != 0) return Error::io_errno("start " + argv[0], rc);
  return pid;
}

}  // namespace util::spawn
