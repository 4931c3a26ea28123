// The flow every streamed AI command shares once it has its model and its
// request: the cache lookup, the provider stream with each piece forwarded
// as it arrives, the blank-reply check, the writes, and the one final message
// on the call's channel. Blocks the calling worker; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ai/config.h"
#include "core/ai/request.h"
#include "core/error/error.h"
#include "core/store/pool.h"

namespace shell {
class App;
}

namespace commands {

// What one streamed call asks of the model, and what it keeps of the reply.
struct StreamTask {
  ai::ChatRequest request;
  // Cache kind ("" for no cache) and the text hashed with it and the model.
  std::string cache_kind;
  std::string cache_content;
  // Set when the reply is also kept as the article's result of that kind.
  struct ArticleResult {
    std::int64_t article_id = 0;
    std::string kind;
    std::string lang;
  };
  std::optional<ArticleResult> article_result;
  // The Ai error's message for a reply that is blank after trimming; "" when
  // a blank reply is no failure.
  std::string blank_message;
};

// The sending half of a call's channel: deltas, then exactly one final
// message. A send the page no longer receives is simply lost.
class StreamChannel {
 public:
  // `app` must outlive the channel.
  StreamChannel(shell::App& app, std::uint64_t id) : app_(app), id_(id) {}

  void send_delta(std::string_view text) const;
  // Done after success, else the error's user text.
  void finish(const Result<void>& outcome) const;

 private:
  shell::App& app_;
  std::uint64_t id_;
};

// On a cache hit, the cached text as one delta, without a provider call and
// without writes. Otherwise the provider's pieces as deltas, untrimmed; the
// trimmed reply is then cached (cache first) and kept as the article's result,
// as `task` says. Fails with the provider's Ai error, Ai `blank_message` (the
// deltas already sent stay sent, nothing is written) or Db (a cache row
// written before a failed article write stays). The channel does not end the
// call: the stream is read to its end whether the page listens or not.
Result<void> run_stream_task(const store::Pool& pool, const ai::AiClient& client,
                             std::string_view model, const StreamTask& task,
                             const StreamChannel& channel);

}  // namespace commands
