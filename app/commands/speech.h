// Reading aloud: synthesize_speech and cancel_speech meet in one process-wide
// registry of sessions, and the speech settings commands read and write the
// "speech" assignment with `speech_options`. cancel_speech runs on the
// dispatcher's thread; the others are tasks.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/lib/command_context.h"
#include "core/runtime/runtime.h"

namespace commands {

namespace speech {

inline constexpr std::string_view kStoppedText = "朗读已停止";
// Cancelled ids remembered; the oldest is forgotten first.
inline constexpr std::size_t kCancelledMemory = 64;

// Which sessions were cancelled, and the cancel signal of every call still
// running. The lock is held only for the short steps inside each member,
// never across a synthesis.
class SpeechSessions {
 public:
  // What one call holds while it runs; dropping it closes its sender.
  struct Call {
    runtime::CancelFlag signal;
    std::shared_ptr<int> open = std::make_shared<int>(0);
  };

  // A running call of `id`, or none when `id` is cancelled (nothing is then
  // registered). Checking and registering are one locked step, so a cancel
  // is either seen here or reaches the call's signal.
  std::optional<Call> begin(const std::string& id);
  // After the call's Call is gone: forgets the closed senders of `id`.
  void finish(const std::string& id);
  // Fires every running call of `id` and remembers `id` as cancelled.
  void cancel(const std::string& id);

  bool is_cancelled(const std::string& id) const;
  std::size_t running(const std::string& id) const;  // registered senders
  std::vector<std::string> cancelled() const;        // oldest first

 private:
  struct Sender {
    runtime::CancelFlag signal;
    std::weak_ptr<int> open;  // expired once its call finished
  };

  mutable std::mutex mu_;
  std::deque<std::string> cancelled_;                            // guarded by mu_
  std::unordered_map<std::string, std::vector<Sender>> active_;  // guarded by mu_
};

// The registry of this process.
SpeechSessions& sessions();

// The body of cancel_speech.
void cancel_session(const std::string& id);

}  // namespace speech

void register_speech_commands(lib::CommandTable& table);

}  // namespace commands
