/*
 * Checks reading text aloud at two levels: the session registry by itself, then the commands run
 * through the program's command table. In the command tests, profiles and settings are rows in the
 * test database, and the audio comes from a local fake provider or from a server that accepts
 * requests and never answers. Replies are compared as raw JSON text, so quotes and number
 * formatting count. The registry behind the commands is reached through a free function and not
 * through the fixture, so cancelled ids may outlive a test; for that reason no two command tests
 * share a session id.
 */
#include "app/commands/speech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "app/lib/setup.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/ai_fakes.h"
#include "tests/support/silent_server.h"

namespace app_commands_speech_test {

namespace {

using commands::speech::SpeechSessions;
using testing::HasSubstr;
using testing::Not;
using testing_support::FakeProvider;
using testing_support::SilentServer;

// Upper bound for waits that should end much sooner. It lies below the 90 s request limit, so a
// call that ends only by running into that limit shows up as a missing answer.
constexpr auto kLimit = std::chrono::seconds(30);
constexpr const char* kStopped = "\"朗读已停止\"";
constexpr const char* kKey = "sk-speech-secret-4711";

// A clip that reads as MPEG audio by its first bytes.
const std::string kClip("ID3\x00\xff", 5);
// The JSON form of the clip above: 73, 68, 51 are the letters I, D, 3, followed by the bytes 0 and
// 255. The clip is built with an explicit length of 5 because its zero byte would otherwise end
// the string after three characters.
constexpr const char* kClipJson =
    R"({"bytes":[73,68,51,0,255],"mime":"audio/mpeg","playback_rate":1.0})";

// Walks the list of cancelled ids up to its capacity of 64 and one past it. The order of the
// cancels matters, since the last checks depend on which id is the oldest.
TEST(SpeechSessionsTest, CancelledIdsAreRememberedOnceAndTheOldestGoesFirst) {
  SpeechSessions s;
  auto call = s.begin("fresh");
  EXPECT_TRUE(call.has_value());
  call.reset();
  // finish is given the id and not the call, so the caller lets go of its call first. The tests
  // here keep to that order.
  s.finish("fresh");
  EXPECT_EQ(s.running("fresh"), 0u);

  s.cancel("");  // the empty id is an id like any other
  EXPECT_FALSE(s.begin("").has_value());
  s.cancel("a");
  // Cancelling an id twice neither adds it again nor moves it to the back. If it moved, "a" would
  // become the oldest and the eviction below would hit the wrong id.
  s.cancel("");
  EXPECT_EQ(s.cancelled(), (std::vector<std::string>{"", "a"}));

  // Two ids are already remembered, so 62 more fill the list to exactly 64 and nothing is dropped
  // yet.
  for (int i = 0; i < 62; ++i) s.cancel("n" + std::to_string(i));
  EXPECT_EQ(s.cancelled().size(), 64u);
  EXPECT_TRUE(s.is_cancelled("n0"));
  // The 65th id pushes out the oldest, the empty one. A forgotten id can begin again, while "a",
  // next in line, is still refused.
  s.cancel("one-more");
  EXPECT_FALSE(s.is_cancelled(""));
  EXPECT_TRUE(s.begin("").has_value());
  EXPECT_FALSE(s.begin("a").has_value());
}

// Two calls share session x and one belongs to y, which shows that cancelling goes by session and
// reaches several calls at once.
TEST(SpeechSessionsTest, OneCancelFiresEveryRunningCallOfItsSessionOnly) {
  SpeechSessions s;
  auto first = s.begin("x");
  auto second = s.begin("x");
  auto other = s.begin("y");
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(s.running("x"), 2u);

  // A finished call leaves its session; the one still running stays.
  first.reset();
  s.finish("x");
  EXPECT_EQ(s.running("x"), 1u);

  // Cancelling fires the signal and removes the session's entry at once: running drops to 0
  // although the test still holds the second call.
  s.cancel("x");
  EXPECT_TRUE(second->signal.is_cancelled());
  EXPECT_FALSE(other->signal.is_cancelled());
  EXPECT_EQ(s.running("x"), 0u);
  second.reset();
  s.finish("x");  // the entry is gone already: nothing to do

  // A session that ends normally must not count as cancelled, or its id could not be used again.
  other.reset();
  s.finish("y");
  EXPECT_EQ(s.running("y"), 0u);
  EXPECT_FALSE(s.is_cancelled("y"));
}

// Runs the speech commands against the full program table, with a provider that returns the clip
// unless a test sets another reply.
class SpeechCommandsTest : public testing_support::CommandTest {
 protected:
  SpeechCommandsTest() {
    table_ = lib::build_command_table();
    fake_.start();
    fake_.set_speech_reply(kClip, "audio/mpeg");
  }

  // Drops the ok flag and returns just the JSON text, so a test that must tell success from
  // failure apart from the text uses call directly.
  std::string reply(const std::string& name, std::string_view payload = "{}") {
    return call(name, payload).json;
  }
  // Answered once the task ends, while the test goes on.
  std::future<lib::Outcome> start(const std::string& name, std::string payload) {
    // The callback shares ownership of the promise because this function returns while the task
    // may still be running; a local promise would be destroyed before the answer arrives.
    auto done = std::make_shared<std::promise<lib::Outcome>>();
    auto future = done->get_future();
    auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{app_, state_});
    EXPECT_TRUE(table_.dispatch(name, lib::dispatch::payload_from_text(payload), "main", context,
                                rt_, [done](lib::Outcome o) { done->set_value(std::move(o)); }));
    return future;
  }
  // Waits for a limited time, so a lost answer fails the comparison instead of hanging the run.
  // Use it once per future, since get() leaves the future empty.
  static std::string answer(std::future<lib::Outcome>& f) {
    if (f.wait_for(kLimit) != std::future_status::ready) return "no answer in time";
    return f.get().json;
  }

  // Writes the row directly, without going through a command, so a test can pair any protocol with
  // any address. The profiles share one key, which lets a test search replies for it.
  void profile(int id, std::string_view protocol, const std::string& base) {
    sql("INSERT INTO ai_profiles(id,name,protocol,base_url,api_key,models,created_at) "
        "VALUES(?,?,?,?,?,'[]',1)",
        id, "p" + std::to_string(id), protocol, base, kKey);
  }
  // The preview is pasted in as raw JSON: the default is the JSON value null, not a string. The
  // session id is not escaped, so it must not contain quotes or backslashes.
  static std::string say(const std::string& session, const std::string& preview = "null") {
    return R"({"text":"你好，世界。","sessionId":")" + session + R"(","preview":)" + preview + "}";
  }
  // The profile id need not exist; a test passes 42 to ask for a profile that was never stored.
  static std::string preview(int profile_id) {
    return R"({"profile_id":)" + std::to_string(profile_id) +
           R"(,"model":"tts-1","voice":"nova","speed":1})";
  }

  FakeProvider fake_;
};

TEST_F(SpeechCommandsTest, StoredSettingsReadAloudAndTheClipComesBackByteForByte) {
  profile(1, "openai-chat", fake_.base_url() + "/v1");
  // Only the assignment is stored, with no speech_options row, so the requests checked below must
  // carry the default voice alloy and speed 1.0.
  sql("INSERT INTO ai_assignments(feature,profile_id,model) VALUES('speech',1,'tts-1')");
  EXPECT_EQ(reply("synthesize_speech", say("s-stored")), kClipJson);
  // An absent preview is the same as null.
  EXPECT_EQ(reply("synthesize_speech", R"({"text":"再来。","sessionId":"s-stored"})"), kClipJson);
  const auto hits = fake_.http().wait_for_hits(2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_THAT(hits[0].body, HasSubstr(R"("voice":"alloy")"));
  EXPECT_THAT(hits[0].body, HasSubstr(R"("speed":1.0)"));
  // By the time the reply is in hand the finished calls have left the registry; an entry left
  // behind would still count as running.
  EXPECT_EQ(commands::speech::sessions().running("s-stored"), 0u);
}

// Goes from failures found locally to one reported by the provider: nothing configured, an unknown
// profile, blank text, then a refused request.
TEST_F(SpeechCommandsTest, FailuresPassThroughAndNoneCarriesTheKey) {
  profile(1, "openai-chat", fake_.base_url() + "/v1");
  EXPECT_EQ(reply("synthesize_speech", say("s-f1")), "\"请在 AI 设置中单独配置朗读模型与音色\"");
  EXPECT_EQ(reply("synthesize_speech", say("s-f2", preview(42))), "\"朗读接入已被删除\"");
  EXPECT_EQ(
      reply("synthesize_speech", R"({"text":" ","sessionId":"s-f3","preview":)" + preview(1) + "}"),
      "\"AI 调用失败: 朗读片段须为 1–2000 字符\"");
  // The provider repeats the key inside its own error message. The reply must keep the code and
  // the rest of the text but show [redacted] in place of the key.
  fake_.set_speech_reply(
      std::string(R"({"error":{"message":"key )") + kKey + R"( refused","code":"bad_key"}})",
      "application/json");
  const std::string refused = reply("synthesize_speech", say("s-f4", preview(1)));
  EXPECT_EQ(refused, "\"AI 调用失败: 朗读服务: bad_key key [redacted] refused\"");
  EXPECT_THAT(refused, Not(HasSubstr(kKey)));
  // One request in total: the three earlier failures were answered without contacting the
  // provider.
  EXPECT_EQ(fake_.http().wait_for_hits(1).size(), 1u);
}

TEST_F(SpeechCommandsTest, ArgumentsAreCheckedBeforeAnything) {
  profile(1, "openai-chat", fake_.base_url() + "/v1");
  // In order: a session id of the wrong type, a missing text, a preview without a voice, and a
  // fractional profile id, which must be refused and not rounded to the existing profile 1.
  const std::string cases[] = {
      R"({"text":"a","sessionId":7})",
      R"({"sessionId":"s-a"})",
      R"({"text":"a","sessionId":"s-a","preview":{"profile_id":1,"model":"m","speed":1}})",
      R"({"text":"a","sessionId":"s-a","preview":{"profile_id":1.5,"model":"m","voice":"v","speed":1}})",
  };
  for (const auto& payload : cases) {
    SCOPED_TRACE(payload);
    const auto outcome = call("synthesize_speech", payload);
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.json, HasSubstr("invalid args `"));
  }
  // The message names the missing field, so the caller can see which argument was wrong.
  EXPECT_THAT(call("synthesize_speech", cases[2]).json, HasSubstr("voice"));
  EXPECT_THAT(call("cancel_speech", "{}").json, HasSubstr("sessionId"));
  EXPECT_EQ(fake_.http().hits().size(), 0u);
  EXPECT_EQ(table_.mode("cancel_speech"), lib::dispatch::Mode::Sync);
  EXPECT_EQ(table_.mode("synthesize_speech"), lib::dispatch::Mode::Task);
}

// The cancel arrives when the session has no call yet, so the id itself must be remembered. The
// second attempt is refused as well, which shows that a refusal does not use up the mark.
TEST_F(SpeechCommandsTest, ACancelBeforeTheFirstCallBlocksTheWholeSession) {
  profile(1, "openai-chat", fake_.base_url() + "/v1");
  EXPECT_EQ(reply("cancel_speech", R"({"sessionId":"s-early"})"), "null");
  EXPECT_EQ(reply("synthesize_speech", say("s-early", preview(1))), kStopped);
  EXPECT_EQ(reply("synthesize_speech", say("s-early", preview(1))), kStopped);
  EXPECT_EQ(fake_.http().hits().size(), 0u);
  // Other sessions are not touched.
  EXPECT_EQ(reply("synthesize_speech", say("s-early-2", preview(1))), kClipJson);
}

// Profile 1 answers at once and profile 2 never does, so one session can hold a finished call and
// two waiting ones when it is cancelled.
TEST_F(SpeechCommandsTest, CancelEndsEveryCallOfTheSessionInFlight) {
  SilentServer silent;
  profile(1, "openai-chat", fake_.base_url() + "/v1");
  profile(2, "openai-chat", silent.url("/v1"));
  // The session's first segment is read; two more are waiting for audio
  // that never comes.
  EXPECT_EQ(reply("synthesize_speech", say("s-live", preview(1))), kClipJson);
  auto second = start("synthesize_speech", say("s-live", preview(2)));
  auto third = start("synthesize_speech", say("s-live", preview(2)));
  auto elsewhere = start("synthesize_speech", say("s-other", preview(2)));
  // Cancelling before the three requests have reached the server could stop a call before it is
  // sent, and the test would no longer cover calls in flight.
  ASSERT_TRUE(silent.wait_for_requests(3, kLimit));
  EXPECT_EQ(commands::speech::sessions().running("s-live"), 2u);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(reply("cancel_speech", R"({"sessionId":"s-live"})"), "null");
  EXPECT_EQ(answer(second), kStopped);
  EXPECT_EQ(answer(third), kStopped);
  // Well inside the 90 s request limit: the exchange was abandoned, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  // Two connections close, one for each cancelled call. The poll with a zero timeout then shows
  // that the other session's call is still waiting.
  EXPECT_TRUE(silent.wait_for_closed(2, kLimit));
  EXPECT_EQ(elsewhere.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Ends the remaining call too, so that it does not wait on the silent server until its request
  // limit.
  EXPECT_EQ(reply("cancel_speech", R"({"sessionId":"s-other"})"), "null");
  EXPECT_EQ(answer(elsewhere), kStopped);
  EXPECT_EQ(commands::speech::sessions().running("s-live"), 0u);
  EXPECT_EQ(commands::speech::sessions().running("s-other"), 0u);
}

// Repeats the eviction through the commands: 65 cancels leave ids 1 to 64 remembered. Number 0 can
// be read aloud again and number 1 stays stopped. Ids cancelled by earlier tests do not matter,
// because the loop pushes them out.
TEST_F(SpeechCommandsTest, SixtyFiveCancelsForgetTheFirstId) {
  profile(1, "openai-chat", fake_.base_url() + "/v1");
  for (int i = 0; i < 65; ++i)
    EXPECT_EQ(reply("cancel_speech", R"({"sessionId":"s-many-)" + std::to_string(i) + "\"}"),
              "null");
  EXPECT_EQ(reply("synthesize_speech", say("s-many-0", preview(1))), kClipJson);
  EXPECT_EQ(reply("synthesize_speech", say("s-many-1", preview(1))), kStopped);
}

TEST_F(SpeechCommandsTest, StoredOptionsReadWithTheirDefaults) {
  profile(3, "gemini", fake_.base_url());
  sql("INSERT INTO settings(key,value) "
      "VALUES('speech_options','{\"voice\":\"nova\",\"speed\":2}')");
  // Options without an assignment do not count as settings, so the answer is null even though a
  // voice and speed are stored.
  EXPECT_EQ(reply("get_speech_settings"), "null");

  sql("INSERT INTO ai_assignments(feature,profile_id,model) VALUES('speech',3,'tts-x')");
  struct Case {
    // A null pointer means that no row exists, which differs from the case where the stored text
    // is the JSON word null.
    const char* stored;  // nullptr: no row
    const char* reply;
  };
  // A stored value that is not an object gives both defaults. Inside an object each field falls
  // back by itself when missing or of the wrong type: the string "2" becomes 1.0, while the number
  // 2 is kept as 2.0. An empty voice is a string and stays empty.
  const Case cases[] = {
      {nullptr, R"({"profile_id":3,"model":"tts-x","voice":"alloy","speed":1.0})"},
      {"[]", R"({"profile_id":3,"model":"tts-x","voice":"alloy","speed":1.0})"},
      {"\"nova\"", R"({"profile_id":3,"model":"tts-x","voice":"alloy","speed":1.0})"},
      {"null", R"({"profile_id":3,"model":"tts-x","voice":"alloy","speed":1.0})"},
      {R"({"voice":5,"speed":"2"})",
       R"({"profile_id":3,"model":"tts-x","voice":"alloy","speed":1.0})"},
      {R"({"speed":2})", R"({"profile_id":3,"model":"tts-x","voice":"alloy","speed":2.0})"},
      {R"({"voice":"","speed":0.5,"x":1})",
       R"({"profile_id":3,"model":"tts-x","voice":"","speed":0.5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(no row)");
    sql("DELETE FROM settings WHERE key='speech_options'");
    if (c.stored) sql("INSERT INTO settings(key,value) VALUES('speech_options',?)", c.stored);
    EXPECT_EQ(reply("get_speech_settings"), c.reply);
  }
  // Text that is not JSON at all is reported as an error and not replaced by defaults. The update
  // relies on the row left by the last case.
  sql("UPDATE settings SET value='{voice' WHERE key='speech_options'");
  EXPECT_THAT(reply("get_speech_settings"), HasSubstr("\"JSON 序列化失败: "));

  // Deleting the profile takes the assignment with it.
  sql("DELETE FROM ai_profiles WHERE id=3");
  EXPECT_EQ(reply("get_speech_settings"), "null");
}

TEST_F(SpeechCommandsTest, SavedSettingsAreCheckedTrimmedAndWrittenTogether) {
  profile(1, "openai-chat", fake_.base_url() + "/v1");
  profile(2, "anthropic", fake_.base_url());
  profile(3, "gemini", fake_.base_url());
  const std::string blank = "\"AI 调用失败: 朗读模型 ID 与音色必填\"";
  const std::string speed = "\"AI 调用失败: 朗读速度必须在 0.25–4 之间\"";
  struct Case {
    std::string settings;
    std::string reply;
    // Read back after each save, so a refused save is also checked for leaving nothing behind.
    std::string stored;  // what get_speech_settings answers afterwards
  };
  // The same text serves two purposes: the reply to a successful save, and the settings read back
  // when no assignment exists.
  const std::string none = "null";
  // The order of checks shows in the second row: profile 99 does not exist, but the blank model is
  // reported first. The speed limits are inclusive, so 0.25 and 4 pass while 0.24 and 4.01 fail.
  // Spaces and tabs around the model and voice are trimmed, and unknown keys are ignored.
  const Case cases[] = {
      {R"({"profile_id":1,"model":"  ","voice":"nova","speed":1})", blank, none},
      {R"({"profile_id":99,"model":"","voice":"nova","speed":1})", blank, none},
      {R"({"profile_id":1,"model":"tts-1","voice":" ","speed":1})", blank, none},
      {R"({"profile_id":1,"model":"tts-1","voice":"nova","speed":0.24})", speed, none},
      {R"({"profile_id":1,"model":"tts-1","voice":"nova","speed":4.01})", speed, none},
      {R"({"profile_id":99,"model":"tts-1","voice":"nova","speed":1})", "\"记录不存在: 99\"", none},
      {R"({"profile_id":2,"model":"tts-1","voice":"nova","speed":1})",
       "\"AI 调用失败: Anthropic 不支持语音协议\"", none},
      {R"({"profile_id":1,"model":" tts-1 ","voice":"\tnova ","speed":1,"extra":true})", none,
       R"({"profile_id":1,"model":"tts-1","voice":"nova","speed":1.0})"},
      {R"({"profile_id":3,"model":"gemini-tts","voice":"Kore","speed":0.25})", none,
       R"({"profile_id":3,"model":"gemini-tts","voice":"Kore","speed":0.25})"},
      {R"({"profile_id":1,"model":"tts-1","voice":"nova","speed":4})", none,
       R"({"profile_id":1,"model":"tts-1","voice":"nova","speed":4.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Clears both places a save writes to, so a refused case cannot pass or fail on what the case
    // before it stored.
    sql("DELETE FROM ai_assignments");
    sql("DELETE FROM settings WHERE key='speech_options'");
    EXPECT_EQ(reply("set_speech_settings", R"({"settings":)" + c.settings + "}"), c.reply);
    EXPECT_EQ(reply("get_speech_settings"), c.stored);
    if (c.stored == none) {
      EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM settings WHERE key='speech_options'"), 0);
    }
  }
  // Left by the last case. The model and profile live in the assignment, so the options hold just
  // voice and speed.
  EXPECT_EQ(value<std::string>("SELECT value FROM settings WHERE key='speech_options'"),
            R"({"speed":4.0,"voice":"nova"})");

  // Null (or no key) clears the assignment and keeps the voice and speed.
  EXPECT_EQ(reply("set_speech_settings", R"({"settings":null})"), "null");
  EXPECT_EQ(reply("get_speech_settings"), "null");
  EXPECT_EQ(reply("set_speech_settings"), "null");
  EXPECT_EQ(value<std::string>("SELECT value FROM settings WHERE key='speech_options'"),
            R"({"speed":4.0,"voice":"nova"})");

  // A missing model is an argument error that names the field, unlike a blank one, which gets the
  // message used in the cases above.
  EXPECT_THAT(
      reply("set_speech_settings", R"({"settings":{"profile_id":1,"voice":"v","speed":1}})"),
      HasSubstr("model"));
}

// A save writes the assignment and the options. When the second write fails, the first must be
// undone, or the new model would be paired with the old voice.
TEST_F(SpeechCommandsTest, AFailedOptionsWriteLeavesTheAssignmentAsItWas) {
  profile(1, "openai-chat", fake_.base_url() + "/v1");
  EXPECT_EQ(reply("set_speech_settings",
                  R"({"settings":{"profile_id":1,"model":"old","voice":"nova","speed":1}})"),
            "null");
  // The trigger fires on updates and not on inserts, so the first save is needed to create the row
  // that the second one then fails to change.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.key = 'speech_options' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(reply("set_speech_settings",
                    R"({"settings":{"profile_id":1,"model":"new","voice":"echo","speed":2}})"),
              HasSubstr("\"数据库错误: "));
  EXPECT_EQ(reply("get_speech_settings"),
            R"({"profile_id":1,"model":"old","voice":"nova","speed":1.0})");
}

}  // namespace

}  // namespace app_commands_speech_test
