// Pieces both hosts share: the one-shot reply and responder slots, the
// built-in shell commands, the dispatch order, JSON clean-up for delivery to
// pages, and the rewrite of the interface's content-security policy.
// Internal to shell/; the program includes shell/shell.h only.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace shell::detail {

struct ReplyState {
  // Receives (ok, json) exactly once, from whichever thread answers first.
  using Deliver = std::function<void(bool ok, std::string json)>;
  ReplyState(std::string command, Deliver deliver)
      : name(std::move(command)), deliver(std::move(deliver)) {}
  ~ReplyState();
  bool answer(bool ok, std::string json);

  std::string name;
  Deliver deliver;
  std::atomic<bool> answered{false};
};

struct ResponderState {
  using Deliver = std::function<void(SchemeResponse)>;
  explicit ResponderState(Deliver deliver) : deliver(std::move(deliver)) {}
  ~ResponderState();
  bool answer(SchemeResponse response);

  Deliver deliver;
  std::atomic<bool> answered{false};
};

Reply make_reply(std::string command, ReplyState::Deliver deliver);
Responder make_responder(ResponderState::Deliver deliver);

// `text` as a JSON string literal.
std::string json_string(std::string_view text);
// `json` re-serialised on one line; "null" when it is not valid JSON.
std::string normalize_json(std::string_view json);

// Hands a call to the shell's own commands ("shell:*"), then to the app's
// dispatch; unknown names are rejected with "Command {name} not found".
// Main thread.
void dispatch(App& app, const AppSpec& app_spec, Call call);

// Rewrites every source of every directive through `map` (which returns the
// replacement sources; none drops it), keeping order and dropping repeats.
std::string adapt_csp(std::string_view policy,
                      const std::function<std::vector<std::string>(std::string_view)>& map);

// Starts `argv[0]` with `argv` (searched on PATH, no shell) without waiting.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Whether `url` has one of the schemes the opener accepts.
bool is_openable_url(std::string_view url);

}  // namespace shell::detail
