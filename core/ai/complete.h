// One chat call answered whole: one POST, no streaming, no retry. Blocks the
// calling thread (a runtime worker counts it as a wait); any thread.
#pragma once

#include <cstddef>

#include "core/ai/config.h"
#include "core/ai/endpoint.h"
#include "core/ai/reply.h"
#include "core/ai/request.h"
#include "core/error/error.h"
#include "core/runtime/runtime.h"

namespace ai {

// Bodies kept in memory: a success reply, and the body of an error status.
inline constexpr std::size_t kMaxReplyBytes = 32u * 1024 * 1024;
inline constexpr std::size_t kMaxErrorBodyBytes = 1u * 1024 * 1024;

// Where a failed exchange broke off, for callers that make many calls in a
// row and must stop when the provider itself is out of reach.
enum class CallFailure { Timeout, Connect, Send, Status, Reply };

struct FailedCall {
  CallFailure where = CallFailure::Send;
  int status = 0;  // the HTTP status when `where` is Status
};

// The trimmed answer text (possibly empty) and the counts the reply reports.
// Every failure is Ai: send_error's texts (no answer, a body over its cap or
// not the protocol's reply record) or http_error's (a status outside
// 200..299); `failure`, when given, is set to where it broke off. A
// cancelled flag ends the exchange within one poll interval.
Result<Completion> complete(const AiClient& client, const ChatRequest& request,
                            const runtime::CancelFlag* cancel = nullptr,
                            FailedCall* failure = nullptr);

// The HTTP request for `prepared`, with the caps above and the cancel check.
http::client::Request http_request(PreparedRequest prepared, const runtime::CancelFlag* cancel);

// The failure of a sent request as send_error takes it.
TransportFailure transport_failure(const Error& error, const http::client::FailureInfo& info);

}  // namespace ai
