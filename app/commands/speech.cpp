/*
 * Runs speech synthesis so that it can be stopped from another thread, and reads and writes the
 * settings it uses. A synthesis registers under its session id, runs without the registry lock
 * while holding its cancel signal, then closes its sender and tidies the registry. A cancel fires
 * the signals registered under the id and also remembers the id, so a synthesis that arrives after
 * its own cancel is refused. Settings are checked against the stored profiles before they are
 * saved.
 */
#include "app/commands/speech.h"

#include <algorithm>
#include <variant>

#include "core/ai/speech.h"
#include "core/store/ai.h"
#include "core/util/utf8.h"

namespace commands {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace speech {

std::optional<SpeechSessions::Call> SpeechSessions::begin(const std::string& id) {
  std::lock_guard lock(mu_);
  if (std::find(cancelled_.begin(), cancelled_.end(), id) != cancelled_.end()) return std::nullopt;
  Call call;
  // The registry keeps its own handle to the signal and only a weak one to `open`, so the entry
  // can tell when the call has ended without keeping it alive.
  active_[id].push_back(Sender{call.signal, call.open});
  return call;
}

void SpeechSessions::finish(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  // A cancel may already have erased the entry, so a missing id is normal here.
  if (it == active_.end()) return;
  // Several calls may share one id. If two run and the first ends, only its sender has expired;
  // the other stays registered and can still be cancelled.
  std::erase_if(it->second, [](const Sender& s) { return s.open.expired(); });
  if (it->second.empty()) active_.erase(it);
}

void SpeechSessions::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = active_.find(id); it != active_.end()) {
    for (const Sender& s : it->second) s.signal.cancel();
    active_.erase(it);
  }
  // An id is kept once, and cancelling it again does not make it newer. When a 65th distinct id
  // arrives the first is dropped, and begin would accept that one again.
  if (std::find(cancelled_.begin(), cancelled_.end(), id) == cancelled_.end())
    cancelled_.push_back(id);
  while (cancelled_.size() > kCancelledMemory) cancelled_.pop_front();
}

bool SpeechSessions::is_cancelled(const std::string& id) const {
  std::lock_guard lock(mu_);
  return std::find(cancelled_.begin(), cancelled_.end(), id) != cancelled_.end();
}

std::size_t SpeechSessions::running(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  return it == active_.end() ? 0 : it->second.size();
}

std::vector<std::string> SpeechSessions::cancelled() const {
  std::lock_guard lock(mu_);
  return {cancelled_.begin(), cancelled_.end()};
}

SpeechSessions& sessions() {
  static SpeechSessions registry;
  return registry;
}

void cancel_session(const std::string& id) { sessions().cancel(id); }

}  // namespace speech

namespace {

ai::speech::SpeechSettings from_store(const store::ai::SpeechSettings& s) {
  return {s.profile_id, s.model, s.voice, s.speed};
}

// Checks the settings, then that the profile exists and its protocol can do speech, and writes
// only after all three. Model and voice are stored without surrounding blanks.
Result<void> save_settings(const lib::AppState& state, const ai::speech::SpeechSettings& s) {
  TRY(ai::speech::validate_settings(s));
  const auto profiles = TRY(store::ai::list_profiles(state.store, state.sealer));
  const auto profile =
      std::find_if(profiles.begin(), profiles.end(),
                   [&](const store::AiProfile& p) { return p.id == s.profile_id; });
  if (profile == profiles.end()) return Error::not_found(std::to_string(s.profile_id));
  if (profile->protocol == "anthropic") return Error::ai("Anthropic 不支持语音协议");
  return store::ai::save_speech_settings(state.store,
                                         {s.profile_id, std::string(util::utf8::trim(s.model)),
                                          std::string(util::utf8::trim(s.voice)), s.speed});
}

}  // namespace

void register_speech_commands(lib::CommandTable& table) {
  table.add("synthesize_speech", Mode::Task, [](Invocation& inv) {
    const auto text = ARG(inv.arg<std::string>("text"));
    const auto id = ARG(inv.arg<std::string>("sessionId"));
    const auto preview = ARG(inv.opt<ai::speech::SpeechSettings>("preview"));
    auto& registry = speech::sessions();
    auto call = registry.begin(id);
    if (!call) return Outcome::failure(speech::kStoppedText);
    const lib::AppState& state = *inv.context().state;
    auto outcome = ai::speech::synthesize(state.store, state.sealer, text, preview, &call->signal);
    // A cancel that won the race is the answer, even over audio that arrived.
    const bool stopped = call->signal.is_cancelled();
    // The order matters: the signal is read before the call is dropped, and the call is dropped
    // before finish, which removes only senders whose `open` has expired. Reversed, this call's
    // sender would stay registered.
    call.reset();
    registry.finish(id);
    if (stopped) return Outcome::failure(speech::kStoppedText);
    if (auto* failure = std::get_if<ai::speech::SpeechFailure>(&outcome))
      return Outcome::failure(failure->text);
    return Outcome::value(std::get<ai::speech::SpeechResult>(outcome));
  });

  table.add("cancel_speech", Mode::Sync, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::string>("sessionId"));
    // An id with no running call is remembered too, so a session id cannot be reused straight
    // after its cancel.
    speech::cancel_session(id);
    return Outcome::null();
  });

  table.add("get_speech_settings", Mode::Task, [](Invocation& inv) {
    auto stored = store::ai::speech_settings(lib::store_of(inv));
    if (!stored) return Outcome::error(stored.error());
    // Having no stored settings is a success with an empty optional, not an error.
    std::optional<ai::speech::SpeechSettings> reply;
    if (*stored) reply = from_store(**stored);
    return Outcome::value(reply);
  });

  table.add("set_speech_settings", Mode::Task, [](Invocation& inv) {
    const auto settings = ARG(inv.opt<ai::speech::SpeechSettings>("settings"));
    // Absent settings mean clearing the assignment, so no profile check is needed.
    if (!settings) return Outcome::from(store::ai::clear_speech_assignment(lib::store_of(inv)));
    return Outcome::from(save_settings(*inv.context().state, *settings));
  });
}

}  // namespace commands
