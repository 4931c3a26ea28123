// One chat call answered as a server-sent event stream: every piece of text
// goes to the caller's sink as soon as its event is complete, and the whole
// text comes back at the end. Blocks the calling thread; the sink runs on it
// between two reads of the body.
#pragma once

#include <functional>
#include <string_view>

#include "core/ai/config.h"
#include "core/ai/reply.h"
#include "core/ai/request.h"
#include "core/error/error.h"
#include "core/runtime/runtime.h"

namespace ai {

using DeltaSink = std::function<void(std::string_view)>;

// The sink is called only after a 2xx head, once per text a stream reader
// produces, in arrival order. Success: everything given to the sink, trimmed,
// and the counts the stream reported. Failures are Ai: send_error's and
// http_error's texts before the stream began (the sink is never called),
// "连接中断，请重试" when the body breaks off after it began, and send_error's
// text when a line or event goes over its cap or the flag is cancelled.
Result<Completion> stream_chat(const AiClient& client, const ChatRequest& request,
                               const DeltaSink& sink, const runtime::CancelFlag* cancel = nullptr);

}  // namespace ai
