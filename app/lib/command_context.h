// What every command body receives besides its arguments: the shell's
// application handle and the published AppState.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/lib/dispatch.h"
#include "app/lib/state.h"

namespace shell {
class App;
}

namespace lib {

struct CommandContext {
  shell::App& app;
  std::shared_ptr<AppState> state;
  // The bytes a call carried beside its arguments: in a file the host owns
  // (readable until the reply), or held here; both empty for JSON calls.
  std::filesystem::path upload_file = {};
  std::string upload_bytes = {};
  // False once nobody waits for the answer any more (the host answered the
  // call itself); empty when the host cannot tell.
  std::function<bool()> caller_waits = {};
};

using CommandTable = dispatch::Table<CommandContext>;
using Invocation = dispatch::Invocation<CommandContext>;
using dispatch::Outcome;

inline const store::Pool& store_of(const Invocation& inv) { return inv.context().state->store; }
inline const secret::Sealer& sealer_of(const Invocation& inv) {
  return inv.context().state->sealer;
}
inline AppState& state_of(Invocation& inv) { return *inv.context().state; }
inline bool caller_waits(const Invocation& inv) {
  const auto& waits = inv.context().caller_waits;
  return !waits || waits();
}

// A blocking job's value, waiting on the calling thread, or `fallback` when
// the job itself failed (dropped at shutdown, or it threw).
template <class F, class T>
T on_blocking_pool(AppState& state, F job, T fallback) {
  try {
    return state.runtime.spawn_blocking(std::move(job)).get();
  } catch (...) {
    return fallback;
  }
}

}  // namespace lib
