/*
 * Serialises writers through one process-wide gate: enter() sleeps until its priority may go,
 * marks the gate busy and returns a ticket, whose destructor clears the mark and wakes the
 * waiters.
 */
#include "core/store/write_gate.h"

#include <condition_variable>
#include <mutex>

namespace store::write_gate {

namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable turn;
  bool busy = false;            // Guarded by mu
  int interactive_waiting = 0;  // Guarded by mu
  int bulk_waiting = 0;         // Guarded by mu
  int waiting = 0;              // Guarded by mu
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

Ticket enter(Priority priority) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  ++g.waiting;
  if (priority == Priority::Interactive) {
    ++g.interactive_waiting;
    g.turn.wait(lock, [&] { return !g.busy; });
    --g.interactive_waiting;
  } else if (priority == Priority::Bulk) {
    ++g.bulk_waiting;
    g.turn.wait(lock, [&] { return !g.busy && g.interactive_waiting == 0; });
    --g.bulk_waiting;
  } else {
    g.turn.wait(lock, [&] { return !g.busy && g.interactive_waiting == 0 && g.bulk_waiting == 0; });
  }
  --g.waiting;
  g.busy = true;
  return Ticket();
}

int test_only_waiting() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  return g.waiting;
}

Ticket::~Ticket() {
  if (!held_) return;
  Gate& g = gate();
  {
    std::lock_guard lock(g.mu);
    g.busy = false;
  }
  // Wakes every waiter because their conditions differ by priority: a single wake-up could land on
  // a background writer that must sleep again while an interactive one stays asleep.
  g.turn.notify_all();
}

}  // namespace store::write_gate
