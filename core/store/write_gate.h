// The store's writers in this process take turns through one gate before they ask SQLite for the
// write lock. SQLite's own wait for a busy lock sleeps and retries, so with a refresh pass's
// writers queued a command's write could lose the race again and again for seconds, and the lock
// sat idle while every waiter slept. The gate wakes the next writer at once and lets interactive
// writers (commands) in before bulk ones (a refresh's batches), and bulk ones before background
// work (the search index's catch-up), which only gets the lock while no one else asks for it. Any
// thread; never enter while holding a pooled connection or another ticket.
#pragma once

namespace store::write_gate {

enum class Priority { Background, Bulk, Interactive };

// A writer's turn, from enter() until destruction.
class Ticket {
 public:
  Ticket(Ticket&& other) noexcept : held_(other.held_) { other.held_ = false; }
  Ticket& operator=(Ticket&&) = delete;
  Ticket(const Ticket&) = delete;
  ~Ticket();

 private:
  friend Ticket enter(Priority priority);

  // Writers blocked in enter() now, for tests that must know a writer is queued.
  int test_only_waiting();
  Ticket() : held_(true) {}
  bool held_;
};

// Blocks until no other writer holds a ticket and no writer of a higher priority waits.
Ticket enter(Priority priority);

// Writers blocked in enter() now, for tests that must know a writer is queued.
int test_only_waiting();

}  // namespace store::write_gate
