// Joining an OpenAI-style base URL with an endpoint path, and the two error
// texts of a failed provider call. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/http/client.h"

namespace ai {

// `base` trimmed, without trailing "/" and without one endpoint path already
// pasted into it ("/chat/completions", "/responses", "/models",
// "/audio/speech"), then "/" and `endpoint`; query and fragment stay. A base
// that is no absolute URL is joined as plain text. Never fails.
std::string join_endpoint(std::string_view base, std::string_view endpoint);

// A request that could not be completed: the HTTP client's description and
// what kind of failure it was.
struct TransportFailure {
  http::client::FailureKind kind = http::client::FailureKind::Other;
  std::string message;
};

// Ai "{name} HTTP {status} {hint} {excerpt}": the hint says what to do for
// 401/403, 404, 429 and any 5xx; the excerpt is the first 300 characters of
// the body, every occurrence of `api_key` (when not empty) replaced by
// "[redacted]" first.
Error http_error(std::string_view display_name, const http::client::Response& response,
                 std::string_view api_key);

// Ai: the time-out, connection or general failure text naming `display_name`.
Error send_error(std::string_view display_name, const TransportFailure& failure);

// `text` as one URL path segment: what the path escapes, and "/" and "%"
// too, so the text can add no segment, query or fragment.
std::string encode_path_segment(std::string_view text);

// `text` with every occurrence of `secret` replaced by "[redacted]"; `text`
// unchanged when `secret` is empty.
std::string redact(std::string_view text, std::string_view secret);

}  // namespace ai
