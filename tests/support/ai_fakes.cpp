/*
 * Serves canned AI replies over HTTP in four wire formats. The constructor registers the routes;
 * the chat routes work out the model and the stream flag and hand them to one shared handler,
 * which settles on an error, a one-shot JSON body or a chunked event stream. A stream is first
 * built in full as a list of strings, then written one entry per call, so hooks and cut-offs work
 * by list position. Tests script replies through setters while server threads read them, with mu_
 * guarding both sides. stop() has to wake the silent requests before it stops the server.
 */
#include "tests/support/ai_fakes.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

using nlohmann::json;

// Selects the JSON shape of bodies, stream events and errors. The route fixes it, so the model
// name and headers play no part in the choice.
enum class Protocol { Chat, Responses, Anthropic, Gemini };

// Tries the bearer token first, then the two API key headers. An Authorization value with another
// scheme is passed over, and a request without a key gives an empty string.
std::string key_of(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) return auth.substr(7);
  if (req.has_header("x-api-key")) return req.get_header_value("x-api-key");
  return req.get_header_value("x-goog-api-key");
}

// Frames one server-sent event, ended by the blank line. dump() escapes line breaks inside
// strings, so the JSON stays on a single data line. An empty event name leaves out the event line,
// as in the Chat and Gemini streams.
std::string sse(const std::string& event, const json& data) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

// Builds a complete non-streamed body. The token counts are fixed whatever the text is, and the
// totals add up: 11 + 5 = 16 for Chat and Responses, 9 + 5 = 14 for Gemini.
std::string one_shot(Protocol p, const std::string& model, const std::string& text) {
  switch (p) {
    case Protocol::Chat:
      return json{
          {"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"created", 1},
          {"model", model},
          {"choices", json::array({{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", text}}},
                                    {"finish_reason", "stop"}}})},
          {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 5}, {"total_tokens", 16}}}}
          .dump();
    case Protocol::Responses:
      return json{
          {"id", "resp_1"},
          {"object", "response"},
          {"created_at", 1},
          {"status", "completed"},
          {"model", model},
          {"output", json::array({{{"type", "message"},
                                   {"id", "msg_1"},
                                   {"status", "completed"},
                                   {"role", "assistant"},
                                   {"content", json::array({{{"type", "output_text"},
                                                             {"text", text},
                                                             {"annotations", json::array()}}})}}})},
          {"usage", {{"input_tokens", 11}, {"output_tokens", 5}, {"total_tokens", 16}}}}
          .dump();
    case Protocol::Anthropic:
      return json{{"id", "msg_1"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", json::array({{{"type", "text"}, {"text", text}}})},
                  {"stop_reason", "end_turn"},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 25}, {"output_tokens", 7}}}}
          .dump();
    case Protocol::Gemini:
      return json{{"candidates",
                   json::array({{{"content",
                                  {{"parts", json::array({{{"text", text}}})}, {"role", "model"}}},
                                 {"finishReason", "STOP"},
                                 {"index", 0}}})},
                  {"usageMetadata",
                   {{"promptTokenCount", 9}, {"candidatesTokenCount", 5}, {"totalTokenCount", 14}}},
                  {"modelVersion", model}}
          .dump();
  }
  // Reached only for a value outside the enumerators, since the four cases return.
  return {};
}

// The events of a stream: [0] opens it, [1..n] carry the deltas, the last
// one closes it.
std::vector<std::string> stream_events(Protocol p, const std::string& model) {
  const bool blank = model == "fake-blank";
  const auto& deltas = blank ? FakeProvider::blank_deltas() : FakeProvider::deltas();
  // The joined text is for the Responses protocol, whose closing events repeat the whole reply.
  std::string text;
  for (const auto& d : deltas) text += d;
  // Ends up with deltas.size() + 2 entries in all four protocols: 7 for the five scripted pieces,
  // 5 for the three blank ones. The sender in install() relies on this layout, so an extra event
  // must be joined to an existing entry.
  std::vector<std::string> out;
  switch (p) {
    case Protocol::Chat: {
      // finish stays a JSON null until the closing chunk, so the finish_reason field is present
      // throughout.
      auto chunk = [&](const json& delta, const json& finish) {
        return sse("",
                   {{"id", "chatcmpl-1"},
                    {"object", "chat.completion.chunk"},
                    {"created", 1},
                    {"model", model},
                    {"choices",
                     json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
      };
      out.push_back(chunk({{"role", "assistant"}}, nullptr));
      for (const auto& d : deltas) out.push_back(chunk({{"content", d}}, nullptr));
      // The finish chunk and the end marker share one entry. [DONE] is not JSON, so it is written
      // by hand and not through sse().
      out.push_back(chunk(json::object(), "stop") + "data: [DONE]\n\n");
      break;
    }
    case Protocol::Responses: {
      // Shared by the opening item and the finished one, so both carry the same id and role.
      const json item_base = {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}};
      json in_progress = {{"id", "resp_1"},  {"object", "response"},
                          {"created_at", 1}, {"status", "in_progress"},
                          {"model", model},  {"output", json::array()}};
      json item = item_base;
      item["status"] = "in_progress";
      item["content"] = json::array();
      // Three events go out as one entry and take sequence numbers 0 to 2.
      out.push_back(
          sse("response.created",
              {{"type", "response.created"}, {"sequence_number", 0}, {"response", in_progress}}) +
          sse("response.output_item.added", {{"type", "response.output_item.added"},
                                             {"sequence_number", 1},
                                             {"output_index", 0},
                                             {"item", item}}) +
          sse("response.content_part.added",
              {{"type", "response.content_part.added"},
               {"sequence_number", 2},
               {"item_id", "msg_1"},
               {"output_index", 0},
               {"content_index", 0},
               {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}}}}));
      // Numbering goes on from the opening events. Five deltas take 3 to 7, which leaves seq at 8
      // and numbers the closing group 8 to 11.
      int seq = 3;
      for (const auto& d : deltas)
        out.push_back(sse("response.output_text.delta", {{"type", "response.output_text.delta"},
                                                         {"sequence_number", seq++},
                                                         {"item_id", "msg_1"},
                                                         {"output_index", 0},
                                                         {"content_index", 0},
                                                         {"delta", d}}));
      const json part = {{"type", "output_text"}, {"text", text}, {"annotations", json::array()}};
      json done_item = item_base;
      done_item["status"] = "completed";
      done_item["content"] = json::array({part});
      // Starts from the one-shot body to get the same response id and usage counts, then puts in
      // done_item, so the final response holds the very item announced as done.
      json completed = json::parse(one_shot(Protocol::Responses, model, text));
      completed["output"] = json::array({done_item});
      out.push_back(sse("response.output_text.done", {{"type", "response.output_text.done"},
                                                      {"sequence_number", seq},
                                                      {"item_id", "msg_1"},
                                                      {"output_index", 0},
                                                      {"content_index", 0},
                                                      {"text", text}}) +
                    sse("response.content_part.done", {{"type", "response.content_part.done"},
                                                       {"sequence_number", seq + 1},
                                                       {"item_id", "msg_1"},
                                                       {"output_index", 0},
                                                       {"content_index", 0},
                                                       {"part", part}}) +
                    sse("response.output_item.done", {{"type", "response.output_item.done"},
                                                      {"sequence_number", seq + 2},
                                                      {"output_index", 0},
                                                      {"item", done_item}}) +
                    sse("response.completed", {{"type", "response.completed"},
                                               {"sequence_number", seq + 3},
                                               {"response", completed}}));
      break;
    }
    case Protocol::Anthropic: {
      // The opening usage reports 1 output token; message_delta at the close reports 7, the figure
      // the one-shot body gives as well.
      out.push_back(
          sse("message_start", {{"type", "message_start"},
                                {"message",
                                 {{"id", "msg_1"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", model},
                                  {"content", json::array()},
                                  {"stop_reason", nullptr},
                                  {"stop_sequence", nullptr},
                                  {"usage", {{"input_tokens", 25}, {"output_tokens", 1}}}}}}) +
          sse("content_block_start", {{"type", "content_block_start"},
                                      {"index", 0},
                                      {"content_block", {{"type", "text"}, {"text", ""}}}}) +
          sse("ping", {{"type", "ping"}}));
      for (const auto& d : deltas)
        out.push_back(
            sse("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", d}}}}));
      out.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
                    sse("message_delta",
                        {{"type", "message_delta"},
                         {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                         {"usage", {{"output_tokens", 7}}}}) +
                    sse("message_stop", {{"type", "message_stop"}}));
      break;
    }
    case Protocol::Gemini: {
      // This stream has no opening event, so an empty entry holds position 0 and keeps the deltas
      // at 1 to n. The sender writes nothing for it.
      out.push_back("");
      for (std::size_t i = 0; i < deltas.size(); ++i) {
        json c = {{"content", {{"parts", json::array({{{"text", deltas[i]}}})}, {"role", "model"}}},
                  {"index", 0}};
        // The finish reason rides on the last delta, as no event follows it.
        if (i + 1 == deltas.size()) c["finishReason"] = "STOP";
        // The counts grow by one with each piece: at i = 4 the candidates count is 5 and the total
        // 14, matching the one-shot usage.
        out.push_back(sse("", {{"candidates", json::array({c})},
                               {"usageMetadata",
                                {{"promptTokenCount", 9},
                                 {"candidatesTokenCount", static_cast<int>(i) + 1},
                                 {"totalTokenCount", 10 + static_cast<int>(i)}}},
                               {"modelVersion", model}}));
      }
      // Without this empty entry the last delta would sit at the end of the list, where the sender
      // does not call the hook.
      out.push_back("");
      break;
    }
  }
  return out;
}

// A status other than 401 gets the server error wording, so a scripted 429 goes out as api_error,
// INTERNAL or server_error, depending on the protocol. Chat and Responses share the last shape.
json error_body(Protocol p, int status, const std::string& key) {
  const std::string message = "request refused for key " + key;
  if (p == Protocol::Anthropic)
    return {
        {"type", "error"},
        {"error",
         {{"type", status == 401 ? "authentication_error" : "api_error"}, {"message", message}}}};
  if (p == Protocol::Gemini)
    return {{"error",
             {{"code", status},
              {"message", message},
              {"status", status == 401 ? "UNAUTHENTICATED" : "INTERNAL"}}}};
  return {{"error",
           {{"message", message},
            {"type", "invalid_request_error"},
            {"code", status == 401 ? "invalid_api_key" : "server_error"}}}};
}

}  // namespace

// Leading line breaks, a quote, non-ASCII characters and a trailing space make trimming, escaping
// or decoding mistakes show in the joined text. Keep at least three pieces, or a fake-reset stream
// would end normally before its cut.
const std::vector<std::string>& FakeProvider::deltas() {
  static const std::vector<std::string> kDeltas = {"\n\nHel", "lo, ", "wor", "ld — \"多\"", " ✓ "};
  return kDeltas;
}

// U+3000 is white space outside ASCII, so a client that trims ASCII blanks alone is still left
// with some text.
const std::vector<std::string>& FakeProvider::blank_deltas() {
  static const std::vector<std::string> kDeltas = {" ", "\n\t", "\u3000 "};
  return kDeltas;
}

std::string FakeProvider::reply_text() {
  std::string out;
  for (const auto& d : deltas()) out += d;
  return out;
}

FakeProvider::FakeProvider() { install(); }
// The handlers use this object's mutex and hooks, and server_, declared first, is destroyed after
// them. Serving therefore has to end here and not in the server's own destructor.
FakeProvider::~FakeProvider() { stop(); }

// A new hook takes effect at the next delta, even in a stream already running, because the sender
// reads it afresh each time. An empty function switches it off.
void FakeProvider::set_before_delta(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mu_);
  before_delta_ = std::move(hook);
}
// Both fields change under one lock, so a request cannot get the new bytes with the old content
// type.
void FakeProvider::set_speech_reply(std::string bytes, std::string content_type) {
  std::lock_guard lock(mu_);
  speech_bytes_ = std::move(bytes);
  speech_type_ = std::move(content_type);
}
// The string is sent as it stands, with no parsing or wrapping.
void FakeProvider::set_gemini_speech_reply(std::string json_body) {
  std::lock_guard lock(mu_);
  gemini_speech_ = std::move(json_body);
}

void FakeProvider::set_one_shot_reply(std::function<std::string(const std::string&)> reply) {
  std::lock_guard lock(mu_);
  one_shot_reply_ = std::move(reply);
}

void FakeProvider::set_refusal(std::function<int(const std::string&)> status) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(status);
}

void FakeProvider::start(const std::string& host) { server_.start(host); }

void FakeProvider::stop() {
  {
    // The inner scope gives up mu_ before server_.stop(), since woken handlers must take it again
    // to leave their wait. stopped_ is not reset, so a later silent request returns at once.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  server_.stop();
}

std::string FakeProvider::base_url() const {
  return "http://" + server_.host() + ":" + std::to_string(server_.port());
}

// silent_ counts arrivals and is not lowered when a request is released, so count is a running
// total: after one earlier silent request, waiting for the next takes 2.
bool FakeProvider::wait_for_silent(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return stopped_cv_.wait_for(lock, limit, [&] { return silent_ >= count; });
}

// Counts the request before it waits, and wakes wait_for_silent(), which shares this condition
// variable with stop(). The predicates tell the two kinds of wake-up apart. mu_ is free during the
// wait, so setters and other requests go on.
void FakeProvider::wait_until_stopped() {
  std::unique_lock lock(mu_);
  ++silent_;
  stopped_cv_.notify_all();
  // The limit keeps a server thread from hanging for good when stop() is not called.
  stopped_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return stopped_; });
}

// The checks in chat run in order: silent, fixed status, scripted refusal, one-shot body, stream.
// The first that applies answers, so a refusal cannot change fake-silent, fake-401 or fake-500 but
// does reach the other models, streamed or not.
void FakeProvider::install() {
  auto chat = [this](Protocol p, const std::string& model, bool stream, const httplib::Request& req,
                     httplib::Response& res) {
    const std::string key = key_of(req);
    if (model == "fake-silent") {
      wait_until_stopped();
      res.status = 503;
      return;
    }
    if (model == "fake-401" || model == "fake-500") {
      res.status = model == "fake-401" ? 401 : 500;
      res.set_content(error_body(p, res.status, key).dump(), "application/json");
      return;
    }
    // Copied under the lock and called after its release. The function may then block or call a
    // setter without a deadlock on mu_, which is not recursive. The one-shot reply below is
    // handled the same way.
    std::function<int(const std::string&)> refusal;
    {
      std::lock_guard lock(mu_);
      refusal = refusal_;
    }
    // 0 means no refusal, and is also the result when no function is set.
    if (const int status = refusal ? refusal(req.body) : 0; status != 0) {
      res.status = status;
      res.set_content(error_body(p, status, key).dump(), "application/json");
      return;
    }
    // A fake-reset request that does not ask for a stream gets a full body here, as the cut is
    // made in the stream sender.
    if (!stream || model == "fake-plain") {
      std::function<std::string(const std::string&)> scripted;
      {
        std::lock_guard lock(mu_);
        scripted = one_shot_reply_;
      }
      std::string text;
      for (const auto& d : model == "fake-blank" ? blank_deltas() : deltas()) text += d;
      res.set_content(one_shot(p, model, scripted ? scripted(req.body) : text), "application/json");
      return;
    }
    // Shared ownership, because the sender below runs after this handler has returned and must be
    // copyable to fit in a std::function.
    auto events = std::make_shared<std::vector<std::string>>(stream_events(p, model));
    const bool reset = model == "fake-reset";
    res.set_header("Cache-Control", "no-cache");
    // Called repeatedly until done() or a false return, sending at most one entry per call. next
    // lives in the sender, so each response keeps its own position. For fake-reset, next is 4 once
    // the opening and three deltas, entries 0 to 3, have gone.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, events, reset, next = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
          // done() ends the chunked body properly, which is what tells a finished stream from a
          // cut one.
          if (next == events->size()) {
            sink.done();
            return true;
          }
          // Cut off after the third delta, with no end to the chunked body.
          if (reset && next == 4) return false;
          // Leaves out the opening, the first delta and the closing entry. With 7 entries the hook
          // runs at next = 2 to 5 and gets 1 to 4, the zero-based index of the delta about to go.
          if (next >= 2 && next + 1 < events->size()) {
            std::function<void(std::size_t)> hook;
            {
              // Holding the lock while the hook blocks would also block the setters and stop().
              std::lock_guard lock(mu_);
              hook = before_delta_;
            }
            if (hook) hook(next - 1);
          }
          // An empty entry counts as sent without a write, since a zero-length chunk marks the end
          // of a chunked body. A failed write returns false and ends the stream.
          const std::string& e = (*events)[next++];
          return e.empty() || sink.write(e.data(), e.size());
        });
  };
  // The false argument turns a parse error into a discarded value instead of an exception, so a
  // malformed body gives an empty model name.
  auto model_of = [](const httplib::Request& req) {
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("model") && body["model"].is_string())
      return body["model"].get<std::string>();
    return std::string();
  };
  // A missing flag counts as false, and so does a body that is not a JSON object.
  auto stream_of = [](const httplib::Request& req) {
    auto body = json::parse(req.body, nullptr, false);
    return body.is_object() && body.value("stream", false);
  };

  auto& s = server_.server();
  // [=] copies chat, model_of and stream_of into the handler, as these locals are gone once
  // install() returns.
  s.Post("/v1/chat/completions", [=](const httplib::Request& req, httplib::Response& res) {
    chat(Protocol::Chat, model_of(req), stream_of(req), req, res);
  });
  s.Post("/v1/responses", [=](const httplib::Request& req, httplib::Response& res) {
    chat(Protocol::Responses, model_of(req), stream_of(req), req, res);
  });
  s.Post("/v1/messages", [=](const httplib::Request& req, httplib::Response& res) {
    chat(Protocol::Anthropic, model_of(req), stream_of(req), req, res);
  });
  // Here the path, not the body, names the model and the mode:
  // /v1beta/models/fake-reset:streamGenerateContent gives the model fake-reset with streaming on.
  s.Post(R"(/v1beta/models/([^/]+):(generateContent|streamGenerateContent))",
         [=, this](const httplib::Request& req, httplib::Response& res) {
           const std::string model = req.matches[1];
           const bool stream = req.matches[2] == "streamGenerateContent";
           // Speech shares its path with chat and is told apart by a text search of the body. It
           // is answered before chat runs, so refusals and the special model names do not apply.
           if (req.body.find("responseModalities") != std::string::npos) {
             std::lock_guard lock(mu_);
             res.set_content(gemini_speech_, "application/json");
             return;
           }
           chat(Protocol::Gemini, model, stream, req, res);
         });
  // The request is not looked at, so the model it names makes no difference.
  s.Post("/v1/audio/speech", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.set_content(speech_bytes_, speech_type_);
  });
  // One body carries the fields of both the OpenAI and the Anthropic list formats, which share
  // this path. b-model comes first, so list order differs from alphabetical order, and first_id
  // and last_id follow the list.
  s.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"object", "list"},
                         {"data", json::array({{{"id", "b-model"},
                                                {"object", "model"},
                                                {"type", "model"},
                                                {"display_name", "B"},
                                                {"created_at", "2025-01-01T00:00:00Z"}},
                                               {{"id", "a-model"},
                                                {"object", "model"},
                                                {"type", "model"},
                                                {"display_name", "A"},
                                                {"created_at", "2025-01-01T00:00:00Z"}}})},
                         {"has_more", false},
                         {"first_id", "b-model"},
                         {"last_id", "a-model"}}
                        .dump(),
                    "application/json");
  });
  // Names carry the models/ prefix, which is already part of the path in the generate route above.
  s.Get("/v1beta/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        json{
            {"models", json::array({{{"name", "models/gemini-2.5-flash"}, {"displayName", "Flash"}},
                                    {{"name", "models/gemini-2.5-pro"}, {"displayName", "Pro"}}})}}
            .dump(),
        "application/json");
  });
}

}  // namespace testing_support
