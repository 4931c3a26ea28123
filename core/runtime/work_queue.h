// A fixed number of threads working off one queue, jobs taken in the order
// they were posted: a burst of work waits its turn instead of starting a
// thread for each. Any thread may post.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace runtime {

class WorkQueue {
 public:
  // At most `workers` threads, started as the jobs call for them.
  explicit WorkQueue(int workers);
  // Lets the queued and running jobs finish, then ends the workers; must not
  // run on one of them.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `job`, starting a worker when more jobs wait than workers are free.
  // False, with `job` dropped unrun, when not even one worker could be
  // started. A job that throws ends itself, not its worker: `on_throw` (when
  // given) is then called on that worker with the exception's text; what it
  // throws in turn is dropped.
  bool post(std::function<void()> job, std::function<void(std::string_view)> on_throw = {});

 private:
  struct Job {
    std::function<void()> run;
    std::function<void(std::string_view)> on_throw;
  };

  void work();
  static void run_guarded(Job& job);

  // Constant after construction
  const int max_workers_;

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;              // Guarded by mu_
  std::vector<std::thread> workers_;  // Guarded by mu_
  int idle_ = 0;                      // Guarded by mu_: workers waiting for a job
  bool stopping_ = false;             // Guarded by mu_
};

}  // namespace runtime
