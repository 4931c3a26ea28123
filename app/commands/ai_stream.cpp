/*
 * Encodes stream events as JSON for a call's channel and runs the shared streamed request.
 * run_stream_task sends deltas only; its caller passes the result to StreamChannel::finish, which
 * sends the closing message.
 */
#include "app/commands/ai_stream.h"

#include "core/ai/reply.h"
#include "core/ai/stream.h"
#include "core/ai/tasks.h"
#include "core/json/record.h"
#include "core/store/ai.h"
#include "core/util/utf8.h"
#include "shell/shell.h"

namespace commands {

void StreamChannel::send_delta(std::string_view text) const {
  app_.send_channel(id_, json::to_json(ai::AiStreamEvent(ai::StreamDelta{std::string(text)})));
}

void StreamChannel::finish(const Result<void>& outcome) const {
  // Both branches name AiStreamEvent because StreamDone and StreamError are different types and
  // the conditional needs a common one.
  const ai::AiStreamEvent event =
      outcome.ok() ? ai::AiStreamEvent(ai::StreamDone{})
                   : ai::AiStreamEvent(ai::StreamError{error::error_message(outcome.error())});
  app_.send_channel(id_, json::to_json(event));
}

Result<void> run_stream_task(const store::Pool& pool, const ai::AiClient& client,
                             std::string_view model, const StreamTask& task,
                             const StreamChannel& channel) {
  // An empty cache kind turns off both the lookup and the later write, and the key then stays
  // empty and unused.
  const bool cached = !task.cache_kind.empty();
  std::string key;
  if (cached) {
    key = ai::cache_key(task.cache_kind, model, task.cache_content);
    if (auto hit = TRY(store::ai::cache_get(pool, key))) {
      channel.send_delta(*hit);
      return error::ok();
    }
  }
  const ai::Completion reply = TRY(ai::stream_chat(
      client, task.request, [&channel](std::string_view piece) { channel.send_delta(piece); }));
  // This check must stay ahead of both writes, or a blank reply would be served from the cache on
  // later calls.
  if (!task.blank_message.empty() && util::utf8::trim(reply.text).empty()) {
    return Error::ai(task.blank_message);
  }
  if (cached) TRY(store::ai::cache_put(pool, key, task.cache_kind, model, reply.text));
  if (const auto& target = task.article_result) {
    TRY(store::ai::save_article_result(pool, target->article_id, target->kind, target->lang,
                                       reply.text));
  }
  return error::ok();
}

}  // namespace commands
