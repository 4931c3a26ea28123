// The AI commands that write about one article, a selected passage or the
// recent unread articles: the one-shot summary and translation, the stored
// results of an article, and the six streamed commands (summary, translation,
// in-depth reading, selection translation, chat, digest). Every body is a
// task that blocks its worker for the provider call; a streamed command sends
// its deltas and one done or error message on the call's channel, then
// replies null.
#pragma once

#include <string>
#include <vector>

#include "app/lib/command_context.h"
#include "core/ai/request.h"
#include "core/json/record.h"

namespace commands {

// One earlier turn of an article chat, as the interface sends it.
struct ChatMsg {
  std::string role;
  std::string content;
};

// The history as request turns, in order: a turn is the assistant's exactly
// when its role is "assistant".
std::vector<ai::HistoryTurn> chat_turns(const std::vector<ChatMsg>& history);

void register_ai_task_commands(lib::CommandTable& table);

}  // namespace commands

template <>
struct json::Record<commands::ChatMsg> {
  static constexpr std::string_view name = "ChatMsg";
  static constexpr auto members =
      std::make_tuple(json::required("role", &commands::ChatMsg::role),
                      json::required("content", &commands::ChatMsg::content));
};
