// Pieces both hosts share: the one-shot reply and responder slots, the
// built-in shell commands, the dispatch order, JSON clean-up for delivery to
// pages, and the rewrite of the interface's content-security policy.
// Internal to shell/; the program includes shell/shell.h only.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/util.h"
#include "shell/shell.h"

namespace shell::detail {

// Whether TESSALOOM_BENCH_TIMING=1: calls then keep their stage marks.
bool bench_timing_on();
// Calls made from now on keep their marks, or not; a web host started after
// it reports when its replies are written.
void test_only_set_bench_timing(bool on);

// A call's stages, each with the milliseconds since the one before, in order.
using Stages = std::vector<std::pair<std::string_view, double>>;

struct ReplyState {
  using Clock = std::chrono::steady_clock;
  // Receives (ok, json, stages) exactly once, from whichever thread answers
  // first; `stages` is empty unless bench timing is on.
  using Deliver = std::function<void(bool ok, std::string json, const Stages& stages)>;
  ReplyState(std::string command, Deliver deliver);
  ~ReplyState();
  bool answer(bool ok, std::string json);

  std::string name;
  Deliver deliver;
  std::atomic<bool> answered{false};
  // Bench only. Each mark is written by the thread the call is on at that
  // stage; the hand-offs between threads order the writes.
  bool timed = false;
  std::vector<std::pair<std::string_view, Clock::time_point>> marks;
};

// The stages as a Server-Timing header value ("queue;dur=0.012, …").
std::string server_timing(const Stages& stages);

// Bench only: keeps the stages of one call (at most the last 4,096 calls),
// and hands over what was kept as a JSON array of {"command", stage: ms…},
// forgetting it.
void keep_stages(std::string_view command, const Stages& stages);
std::string take_kept_stages();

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

// `bytes` random bytes in hex, for secrets and names no one may guess.
using util::random_hex;
// `json` re-serialised on one line; "null" when it is not valid JSON.
std::string normalize_json(std::string_view json);
// `json` as it is when it is valid JSON (in UTF-8), else "null": a reply
// need not be on one line, and a 200-row page costs a millisecond to rewrite.
std::string checked_json(std::string json);

// Hands a call to the shell's own commands ("shell:*"), then to the app's
// dispatch; unknown names are rejected with "Command {name} not found".
// Main thread.
void dispatch(App& app, const AppSpec& app_spec, Call call);

// Rewrites every source of every directive through `map` (which returns the
// replacement sources; none drops it), keeping order and dropping repeats.
std::string adapt_csp(std::string_view policy,
                      const std::function<std::vector<std::string>(std::string_view)>& map);

// Writes `png` as "{name}.png" into a new private directory under
// `runtime_dir` and returns that directory (AppIndicator takes icons by
// theme path, not as pixels); the caller removes it. Fails with Error::io,
// leaving nothing behind.
Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& runtime_dir,
                                              std::string_view name, std::string_view png);

// Starts `argv[0]` with `argv` (searched on PATH, no shell) without waiting.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// The bytes of a file the person picked in an open dialog, at most
// `max_bytes` of them. Fails with Error::io naming the path when the file
// cannot be read or is larger.
Result<std::string> read_chosen_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Whether `url` has one of the schemes the opener accepts.
bool is_openable_url(std::string_view url);

// A navigation the page starts, as the desktop host's web view reports it.
struct Navigation {
  bool new_window = false;  // target="_blank" or window.open: a second view
  bool link_click = false;  // the user clicked a link (not a script, a form)
  int button = 0;           // 1 primary, 2 middle, 3 secondary, 0 none
  bool ctrl = false, shift = false, alt = false, meta = false;
  bool user_gesture = false;
  std::string_view url;
};

enum class NavigationRoute {
  WebView,  // goes ahead in the view, under the page's policy
  Opener,   // handed to the desktop's handler instead
  Dropped,  // neither: the interface never gets a second view
};

// The opener takes a primary click without Alt or Meta on a link that opens
// a new window, or on any link while Ctrl or Shift is held, when the click
// was the user's and the URL is openable.
NavigationRoute route_navigation(const Navigation& nav);

}  // namespace shell::detail
