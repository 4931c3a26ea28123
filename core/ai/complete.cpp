/*
 * Carries out one chat call, from the protocol's request to a decoded answer. complete sends the
 * request through the client's HTTP handle, then checks the outcome in a fixed order: transport
 * failure, body over its cap, status outside 200..299, undecodable body. The first check that
 * fails ends the call with a text from send_error or http_error. A body that passes goes to
 * decode_reply, which picks the reply record by protocol, and decode turns that record into text
 * and counts.
 */
#include "core/ai/complete.h"

#include "core/ai/endpoint.h"
#include "core/util/utf8.h"

namespace ai {
namespace {

// reply_text and reply_usage are found by argument-dependent lookup in the namespace of Resp, so a
// new protocol needs its own pair beside its record. Those return raw text; the trimming is done
// here.
template <class Resp>
Result<Completion> decode(std::string_view body) {
  auto resp = json::read_text<Resp>(body);
  if (!resp) {
    const Error& e = resp.error();
    std::string message = "error decoding response body: " + e.text();
    if (e.json_position())
      message += " at line " + std::to_string(e.json_position()->line) + " column " +
                 std::to_string(e.json_position()->column);
    return Error::json(std::move(message));
  }
  const std::string text = reply_text(*resp);
  return Completion{std::string(util::utf8::trim(text)), reply_usage(*resp)};
}

Result<Completion> decode_reply(AiProtocol protocol, std::string_view body) {
  switch (protocol) {
    case AiProtocol::OpenAiChat:
      return decode<openai::Resp>(body);
    case AiProtocol::OpenAiResponses:
      return decode<responses::Resp>(body);
    case AiProtocol::Anthropic:
      return decode<claude::Resp>(body);
    case AiProtocol::Gemini:
      return decode<gemini::Resp>(body);
  }
  // Reached only with a value outside the enumerators.
  return decode<openai::Resp>(body);
}

}  // namespace

http::client::Request http_request(PreparedRequest prepared, const runtime::CancelFlag* cancel) {
  http::client::Request req;
  req.url = std::move(prepared.url);
  req.headers = std::move(prepared.headers);
  req.method = "POST";
  req.body = std::move(prepared.body);
  req.read_body_on_error = true;
  req.body_limit = kMaxReplyBytes;
  req.error_body_limit = kMaxErrorBodyBytes;
  // Anthropic's and Gemini's key headers survive libcurl's host-change rule.
  req.follow_cross_origin_redirects = false;
  // The lambda holds its own copy of the flag, so the request keeps no pointer to the caller's.
  // With a null `cancel` no check is installed.
  if (cancel != nullptr) req.cancelled = [flag = *cancel] { return flag.is_cancelled(); };
  return req;
}

TransportFailure transport_failure(const Error& error, const http::client::FailureInfo& info) {
  return TransportFailure{info.kind, error.text()};
}

Result<Completion> complete(const AiClient& client, const ChatRequest& request,
                            const runtime::CancelFlag* cancel, FailedCall* failure) {
  auto fail = [failure](CallFailure where, Error error, int status = 0) -> Result<Completion> {
    if (failure != nullptr) *failure = {where, status};
    return error;
  };
  const std::string_view name = Protocol::display_name(client.protocol);
  const auto req =
      http_request(build_request(client.protocol, client.client, request, false), cancel);
  http::client::FailureInfo info;
  auto response = client.client.http.send(req, &info);
  if (!response) {
    const CallFailure where = info.kind == http::client::FailureKind::Timeout ? CallFailure::Timeout
                              : info.kind == http::client::FailureKind::Connect
                                  ? CallFailure::Connect
                                  : CallFailure::Send;
    return fail(where, send_error(name, transport_failure(response.error(), info)));
  }
  // Comes before the status check, so an oversized body of a 404 is reported as Send with status
  // 0, not as Status with 404.
  if (response->body_too_large) {
    const bool success = response->status >= 200 && response->status <= 299;
    return fail(CallFailure::Send, send_error(name, {http::client::FailureKind::Other,
                                                     success ? "reply body over the 32 MiB limit"
                                                             : "error body over the 1 MiB limit"}));
  }
  if (response->status < 200 || response->status > 299)
    return fail(CallFailure::Status, http_error(name, *response, client.client.api_key),
                response->status);
  auto completion = decode_reply(client.protocol, response->body);
  if (!completion)
    return fail(CallFailure::Reply,
                send_error(name, {http::client::FailureKind::Other, completion.error().text()}));
  return completion;
}

}  // namespace ai
