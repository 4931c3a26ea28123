// Fake AI providers on a local port speaking the four chat protocols (one
// shot and server-sent event streams), their model lists and the two speech
// endpoints. The model named in a request picks the behaviour:
//   "fake-401" / "fake-500"  the status, with an error body that echoes the key
//   "fake-reset"             a stream cut off after three deltas
//   "fake-silent"            no answer at all until the fake stops
//   "fake-plain"             a stream request answered with a one-shot body
//   "fake-blank"             a reply of white space only (blank_deltas)
//   anything else            the scripted reply, delta by delta
// The same fakes serve the SDK checks (tests/ai) and our own client's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace testing_support {

class FakeProvider {
 public:
  // The scripted reply, in the pieces the streams send.
  static const std::vector<std::string>& deltas();
  static std::string reply_text();
  static const std::vector<std::string>& blank_deltas();

  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Runs before the stream sends delta `index` (from 1) on the server's
  // thread: a test blocks here until its client has seen the one before.
  void set_before_delta(std::function<void(std::size_t index)> hook);
  // What the speech endpoints answer: audio bytes and content type for the
  // OpenAI-compatible one, a whole JSON body for Gemini's.
  void set_speech_reply(std::string bytes, std::string content_type);
  void set_gemini_speech_reply(std::string json_body);
  // When set, the one-shot answer text for a request body (any protocol, any
  // model without a behaviour of its own) instead of the scripted reply.
  void set_one_shot_reply(std::function<std::string(const std::string& body)> reply);
  // When set and giving a status other than 0 for a request body, that status
  // is the answer, with the error body the "fake-401" model gets.
  void set_refusal(std::function<int(const std::string& body)> status);

  // True once `count` silent requests are waiting (false after `limit`).
  bool wait_for_silent(std::size_t count, std::chrono::milliseconds limit);

  void start(const std::string& host = "127.0.0.1");
  // Releases the silent requests and stops serving.
  void stop();
  std::string base_url() const;  // "http://host:port"
  LocalHttpServer& http() { return server_; }

 private:
  void install();
  void wait_until_stopped();

  LocalHttpServer server_;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;                                           // Guarded by mu_
  std::size_t silent_ = 0;                                         // Guarded by mu_
  std::function<void(std::size_t)> before_delta_;                  // Guarded by mu_
  std::string speech_bytes_;                                       // Guarded by mu_
  std::string speech_type_ = "audio/mpeg";                         // Guarded by mu_
  std::string gemini_speech_;                                      // Guarded by mu_
  std::function<std::string(const std::string&)> one_shot_reply_;  // Guarded by mu_
  std::function<int(const std::string&)> refusal_;                 // Guarded by mu_
};

}  // namespace testing_support
