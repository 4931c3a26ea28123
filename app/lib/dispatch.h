// The command dispatch: a table from command name to its mode and body. A
// call is matched by its exact name; a sync command runs inside dispatch(),
// a task command is moved into a runtime task and replies when it ends.
// Exactly one reply is sent per handled call. Thread-safe after set-up: the
// table is filled once, then only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error/error.h"
#include "core/json/args.h"
#include "core/json/record.h"

namespace runtime {
class Runtime;
}

namespace lib::dispatch {

enum class Mode { Sync, Task };

// A body's answer: a JSON value, or a failure text sent as a JSON string.
struct Outcome {
  using Clock = std::chrono::steady_clock;
  bool ok = true;
  std::string json;  // always JSON text: the value, or the failure as a JSON string
  // For the round-trip figures: when the body began, and when it began
  // writing its value (unset for bodies that write none).
  Clock::time_point began{};
  Clock::time_point writing{};

  static Outcome null() { return {true, "null"}; }
  template <class T>
  static Outcome value(const T& v) {
    const Clock::time_point at = Clock::now();
    return {true, json::to_json(v), {}, at};
  }
  static Outcome failure(std::string_view text);
  static Outcome error(const Error& e) { return failure(error::error_message(e)); }
  // Null on success, the error's user text otherwise.
  static Outcome from(const Result<void>& r) { return r.ok() ? null() : error(r.error()); }
  template <class T>
  static Outcome from(const Result<T>& r) {
    return r.ok() ? value(r.value()) : error(r.error());
  }
};

// A per-call channel the page created: "__CHANNEL__:{id}".
struct Channel {
  std::uint64_t id = 0;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// What the body of one call sees. `Context` carries the shared state the
// application hands every command (AppState, the shell's handle).
template <class Context>
class Invocation {
 public:
  Invocation(std::string command, json::args::Payload payload, std::string window,
             std::shared_ptr<Context> context)
      : command_(std::move(command)),
        payload_(std::move(payload)),
        window_(std::move(window)),
        context_(std::move(context)) {}

  const std::string& command() const { return command_; }
  const std::string& window() const { return window_; }
  Context& context() const { return *context_; }
  const std::shared_ptr<Context>& shared_context() const { return context_; }

  template <class T>
  json::args::ArgResult<T> arg(std::string_view key) const {
    return json::args::required<T>(payload_, command_, key);
  }
  template <class T>
  json::args::ArgResult<std::optional<T>> opt(std::string_view key) const {
    return json::args::optional<T>(payload_, command_, key);
  }
  json::args::ArgResult<Channel> channel(std::string_view key = "channel") const;

 private:
  std::string command_;
  json::args::Payload payload_;
  std::string window_;
  std::shared_ptr<Context> context_;
};

// Reads "__CHANNEL__:{id}"; the failure text is the whole reply.
json::args::ArgResult<Channel> read_channel(const json::args::Payload& payload,
                                            std::string_view command, std::string_view key);

template <class Context>
json::args::ArgResult<Channel> Invocation<Context>::channel(std::string_view key) const {
  return read_channel(payload_, command_, key);
}

// The payload of a call as the shell delivers it: JSON text, or raw bytes.
// Text that does not parse yields a payload in which no key is present.
json::args::Payload payload_from_text(std::string_view text);

// Delivers one reply; called exactly once per handled call, from any thread.
using ReplyFn = std::function<void(Outcome)>;

template <class Context>
class Table {
 public:
  using Body = std::function<Outcome(Invocation<Context>&)>;
  // A task body that may answer after it returns: it calls `reply` exactly
  // once, from any thread. Commands that wait for a shared service park
  // their continuation this way instead of holding a worker.
  using DeferredBody = std::function<void(std::shared_ptr<Invocation<Context>>, ReplyFn reply)>;

  // Registers `name`; a second registration of a name replaces nothing and
  // is a programming error caught in tests through contains()/size().
  void add(std::string name, Mode mode, Body body) {
    entries_.emplace(std::move(name), Entry{mode, std::move(body), {}, {}});
  }
  // Registers a task command whose body answers through `reply`. Commands
  // naming one `waits_on` (a service behind one lock) share the shell's cap
  // on the calls that may wait at once.
  void add_deferred(std::string name, DeferredBody body, std::string waits_on = {}) {
    entries_.emplace(std::move(name), Entry{Mode::Task, {}, std::move(body), std::move(waits_on)});
  }

  bool contains(std::string_view name) const { return entries_.contains(std::string(name)); }
  std::optional<Mode> mode(std::string_view name) const {
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return std::nullopt;
    return it->second.mode;
  }
  std::size_t size() const { return entries_.size(); }
  // What calls of `name` wait on; empty when nothing is shared, none when
  // the name is unknown.
  std::optional<std::string> waits_on(std::string_view name) const {
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return std::nullopt;
    return it->second.waits_on;
  }

  // Handles one call. Returns false, without touching `reply`, when the name
  // is unknown; the shell then rejects the call with "Command {} not found".
  bool dispatch(std::string name, json::args::Payload payload, std::string window,
                std::shared_ptr<Context> context, runtime::Runtime& rt, ReplyFn reply) const;

 private:
  struct Entry {
    Mode mode;
    Body body;
    DeferredBody deferred;  // set instead of `body` for add_deferred()
    std::string waits_on;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// Spawns `job` on the runtime's worker pool (kept out of line so this header
// does not include the runtime).
void spawn_task(runtime::Runtime& rt, std::function<void()> job);

// Runs the body of command `name`, turning an escaped exception into the
// shell's failure text so a fault in one command never leaves its call
// unanswered.
Outcome run_guarded(std::string_view name, const std::function<Outcome()>& body);

// Runs a deferred body with a reply that answers once and stamps the start;
// an exception escaping the body answers with the shell's failure text
// unless the body had answered already.
void run_deferred(std::string_view name, const std::function<void(ReplyFn)>& body,
                  const ReplyFn& reply);

template <class Context>
bool Table<Context>::dispatch(std::string name, json::args::Payload payload, std::string window,
                              std::shared_ptr<Context> context, runtime::Runtime& rt,
                              ReplyFn reply) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  auto invocation = std::make_shared<Invocation<Context>>(std::move(name), std::move(payload),
                                                          std::move(window), std::move(context));
  if (entry.mode == Mode::Sync) {
    const Outcome::Clock::time_point began = Outcome::Clock::now();
    Outcome outcome = run_guarded(invocation->command(), [&] { return entry.body(*invocation); });
    outcome.began = began;
    reply(std::move(outcome));
    return true;
  }
  if (entry.deferred) {
    const DeferredBody* deferred = &entry.deferred;
    spawn_task(rt, [deferred, invocation, reply = std::move(reply)] {
      run_deferred(
          invocation->command(), [&](ReplyFn once) { (*deferred)(invocation, once); }, reply);
    });
    return true;
  }
  const Body* body = &entry.body;  // entries live as long as the table
  spawn_task(rt, [body, invocation, reply = std::move(reply)] {
    const Outcome::Clock::time_point began = Outcome::Clock::now();
    Outcome outcome = run_guarded(invocation->command(), [&] { return (*body)(*invocation); });
    outcome.began = began;
    reply(std::move(outcome));
  });
  return true;
}

// The shell's text for an unknown command.
std::string not_found_text(std::string_view name);

}  // namespace lib::dispatch

// Reads one argument inside a body; on failure the body returns the
// argument's reply text at once (GNU statement expression, like TRY).
#define ARG(...)                                                                                \
  ({                                                                                            \
    auto tl_arg_result_ = (__VA_ARGS__);                                                        \
    if (!tl_arg_result_.ok()) return ::lib::dispatch::Outcome::failure(tl_arg_result_.reply()); \
    std::move(tl_arg_result_).value();                                                          \
  })
