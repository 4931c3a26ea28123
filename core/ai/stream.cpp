/*
 * Sends one streamed chat request and gathers its answer. Body pieces go through the SSE parser,
 * and handle sorts the finished events by protocol: read and emit pass text on to the sink, while
 * handle itself picks out token counts and the end marker. Parser and state last for the whole
 * call, so an event split between pieces is joined before it is handled. After send, failures are
 * ruled out before the last held event is read.
 */
#include "core/ai/stream.h"

#include "core/ai/complete.h"
#include "core/ai/endpoint.h"
#include "core/ai/reply.h"
#include "core/ai/sse.h"
#include "core/json/reader.h"
#include "core/util/utf8.h"

namespace ai {
namespace {

// Points at the caller's sink, so it must not outlive the stream_chat call.
struct StreamState {
  AiProtocol protocol;
  const DeltaSink* sink;
  std::string text;
  TokenUsage usage;
  bool stop = false;

  void emit(const std::optional<std::string>& piece) {
    if (!piece) return;
    text += *piece;
    (*sink)(*piece);
  }

  // Reader only: the events still held when the body ended.
  void read(const sse::SseEvent& e) {
    switch (protocol) {
      case AiProtocol::OpenAiChat:
        emit(openai::read_stream_chunk(e.data));
        break;
      case AiProtocol::OpenAiResponses:
        emit(responses::read_stream_event(e.event, e.data));
        break;
      case AiProtocol::Anthropic:
        emit(claude::read_stream_event(e.event, e.data));
        break;
      case AiProtocol::Gemini:
        emit(gemini::read_stream_chunk(e.data));
        break;
    }
  }

  void handle(const sse::SseBatch& events) {
    for (const sse::SseEvent e : events) {
      switch (protocol) {
        case AiProtocol::OpenAiChat:
          // Tested before read, so the marker never reaches the chunk reader.
          if (util::utf8::trim(e.data) == "[DONE]") {
            stop = true;
            return;  // the rest of the chunk is dropped
          }
          read(e);
          break;
        case AiProtocol::OpenAiResponses:
          read(e);
          if (e.event == "response.completed") {
            if (auto v = json::reader::parse(e.data)) {
              usage.input = stream_count(at(*v, {"response", "usage", "input_tokens"}));
              usage.output = stream_count(at(*v, {"response", "usage", "output_tokens"}));
            }
          }
          break;
        case AiProtocol::Anthropic:
          // Text is read from the delta events alone. message_start sets the input count and
          // message_delta the output count, so neither overwrites the other.
          if (e.event == "content_block_delta") {
            read(e);
          } else if (e.event == "message_start") {
            if (auto v = json::reader::parse(e.data))
              usage.input = stream_count(at(*v, {"message", "usage", "input_tokens"}));
          } else if (e.event == "message_delta") {
            if (auto v = json::reader::parse(e.data))
              usage.output = stream_count(at(*v, {"usage", "output_tokens"}));
          } else if (e.event == "message_stop") {
            stop = true;  // the rest of the chunk is still handled
          }
          break;
        case AiProtocol::Gemini:
          read(e);
          if (auto v = json::reader::parse(e.data)) {
            if (const json::Value* meta = v->find("usageMetadata")) {
              // Replaces rather than adds: when several chunks carry usageMetadata, the last one
              // decides the counts.
              usage.input = stream_count(meta->find("promptTokenCount"));
              usage.output = stream_count(meta->find("candidatesTokenCount"));
            }
          }
          break;
      }
    }
  }
};

}  // namespace

Result<Completion> stream_chat(const AiClient& client, const ChatRequest& request,
                               const DeltaSink& sink, const runtime::CancelFlag* cancel) {
  const std::string_view name = Protocol::display_name(client.protocol);
  auto req = http_request(build_request(client.protocol, client.client, request, true), cancel);
  sse::SseParser parser;
  StreamState state{client.protocol, &sink, {}, {}, false};
  req.on_body_piece = [&](std::string_view piece) {
    state.handle(sse::push_bytes(parser, piece));
    return !state.stop && !parser.overflowed;
  };

  http::client::FailureInfo info;
  auto response = client.client.http.send(req, &info);
  if (!response) {
    // A 2xx head means the stream had begun. A break after status 200 gives the retry text, but
    // the same break with the flag cancelled goes to send_error.
    const bool began = info.head_status >= 200 && info.head_status <= 299;
    const bool cancelled = cancel != nullptr && cancel->is_cancelled();
    if (began && !cancelled) return Error::ai("连接中断，请重试");
    return send_error(name, transport_failure(response.error(), info));
  }
  if (response->body_too_large)
    return send_error(name, {http::client::FailureKind::Other, "error body over the 1 MiB limit"});
  if (response->status < 200 || response->status > 299)
    return http_error(name, *response, client.client.api_key);
  // Must come before finish, which returns an empty batch for an overflowed parser: the cut-off
  // text would otherwise be returned as a success.
  if (parser.overflowed)
    return send_error(name, {http::client::FailureKind::Other, "stream line or event over 4 MiB"});
  // These events can still add text, but skip handle and so leave the token counts as they are.
  for (const sse::SseEvent e : sse::finish(parser)) state.read(e);
  // Only the returned text is trimmed; the sink has already had the pieces with their outer
  // whitespace.
  return Completion{std::string(util::utf8::trim(state.text)), state.usage};
}

}  // namespace ai
