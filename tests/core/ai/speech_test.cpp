/*
 * Runs speech synthesis against a real store and local HTTP servers, and checks the audio or the
 * exact failure text that comes back. A test inserts profile rows, sets the reply of a server and
 * calls synth, which flattens the outcome into one string; the requests logged by the server then
 * show what was sent. Rows and replies must be in place before synth runs. The proxy setting is
 * shared by the process, so teardown clears it. The last test calls the audio detection and the
 * Gemini URL helper directly.
 */
#include "core/ai/speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/ai/complete.h"
#include "core/http/http.h"
#include "core/util/base64.h"
#include "core/util/process.h"
#include "tests/core/store/open_store.h"
#include "tests/support/ai_fakes.h"
#include "tests/support/http_server.h"
#include "tests/support/proxy_server.h"

namespace core_ai_speech_test {

namespace {

using ai::speech::SpeechResult;
using ai::speech::SpeechSettings;
using testing_support::FakeProvider;
using testing_support::LocalHttpServer;

// Binary mode keeps the audio bytes unchanged. A file that cannot be opened yields an empty
// string, which callers of fixture take as a missing tool.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// True needs both a process that ran and exit code 0. The output is copied whenever the process
// ran, even if its exit code reports a failure.
bool run_ok(const std::vector<std::string>& argv, std::string* out = nullptr) {
  auto r = util::process::run(argv, std::chrono::seconds(60));
  if (out != nullptr && r.ok()) *out = r->out;
  return r.ok() && r->exit_code == 0;
}

class SpeechTest : public testing_support::OpenStore {
 protected:
  // The fake listens on 127.0.0.2 so that the proxy's no-proxy hosts do not
  // let speech requests bypass it.
  void SetUp() override { fake_.start("127.0.0.2"); }
  // The proxy applies to the whole process, so a value left behind would reroute the speech
  // requests of later tests.
  void TearDown() override { http::set_proxy_url(std::nullopt); }

  // The key comes before the base in the parameters but after it in the columns, so the bound
  // values are listed the other way round.
  void profile(int id, std::string_view protocol, std::string_view key, std::string base) {
    sql("INSERT INTO ai_profiles(id,name,protocol,base_url,api_key,models,created_at) "
        "VALUES(?,?,?,?,?,'[]',1)",
        id, "p" + std::to_string(id), protocol, base, key);
  }
  // Adds the row that synth relies on when it gets no preview settings. The model is stored as
  // given, including outer spaces.
  void assign_speech(int id, std::string_view model) {
    sql("INSERT INTO ai_assignments(feature,profile_id,model) VALUES('speech',?,?)", id, model);
  }

  // "mime bytes rate" on success, the failure text otherwise.
  std::string synth(std::string_view text, std::optional<SpeechSettings> preview = std::nullopt,
                    SpeechResult* out = nullptr) {
    // Preview settings name their profile themselves and need no assignment row; without them the
    // stored assignment and speech_options decide.
    auto outcome = ai::speech::synthesize(pool(), sealer(), text, preview);
    if (auto* failure = std::get_if<ai::speech::SpeechFailure>(&outcome)) return failure->text;
    auto& result = std::get<SpeechResult>(outcome);
    std::ostringstream s;
    // Default stream formatting prints a rate of 1.0 as "1" and 1.5 as "1.5", which is why the
    // expected strings have no trailing zero.
    s << result.mime << " " << result.bytes.size() << " " << result.playback_rate;
    // Reached on success alone; after a failure the caller's result keeps its earlier value.
    if (out != nullptr) *out = result;
    return s.str();
  }

  // Audio made by espeak-ng and sox, or empty when they are missing.
  std::string fixture(const std::string& name) {
    // The spoken WAV is the source for the other formats, so it is made first and reused while it
    // exists in dir_.
    const auto wav = dir_ / "voice.wav";
    if (!std::filesystem::exists(wav) &&
        !run_ok({"espeak-ng", "-w", wav.string(), "hello from the speech test"}))
      return {};
    const auto path = dir_ / name;
    // Raw audio has no header to describe it, so the format is spelled out: 24000 Hz, mono, signed
    // 16-bit little endian. The rate must agree with the rate=24000 in the Gemini reply that
    // carries these bytes.
    if (name.ends_with(".raw")) {
      if (!run_ok({"sox", wav.string(), "-r", "24000", "-c", "1", "-b", "16", "-e",
                   "signed-integer", "-L", "-t", "raw", path.string()}))
        return {};
    } else if (name != "voice.wav" && !run_ok({"sox", wav.string(), path.string()})) {
      return {};
    }
    return read_file(path);
  }

  // What soxi says of `bytes` written to a file named `name`; empty when it
  // refuses them.
  std::string soxi(const json::Bytes& bytes, const std::string& name, const char* flag) {
    // The "out-" prefix keeps the received audio from overwriting a fixture of the same name in
    // dir_.
    const auto path = dir_ / ("out-" + name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // soxi opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::string out;
    if (!run_ok({"soxi", flag, path.string()}, &out)) return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  SpeechSettings preview(int profile_id, double speed = 1.0, std::string voice = "nova") {
    return SpeechSettings{profile_id, "tts-1", std::move(voice), speed};
  }

  FakeProvider fake_;
};

TEST_F(SpeechTest, PlainTextsWhenNothingIsConfigured) {
  // Without a preview and without an assignment there is no profile to ask; the next call names
  // profile 99, which has no row. Both must fail before a request goes out.
  EXPECT_EQ(synth("hi"), "请在 AI 设置中单独配置朗读模型与音色");
  EXPECT_EQ(synth("hi", preview(99)), "朗读接入已被删除");
  EXPECT_TRUE(fake_.http().hits().empty());
}

TEST_F(SpeechTest, SettingsAndTextAreCheckedBeforeAnyTraffic) {
  // The reply is 12 bytes long and has no content type, so it is recognised by its leading "ID3".
  // Accepted rows therefore read "audio/mpeg 12 1".
  fake_.set_speech_reply("ID3 fake mp3", "");
  profile(1, "openai", "", fake_.base_url() + "/v1");
  profile(2, "claude", "k", fake_.base_url());
  profile(3, "bogus", "k", fake_.base_url());
  // The character takes three bytes in UTF-8, so this text has 2000 characters but 6000 bytes.
  // That it is accepted shows that the limit counts characters.
  const std::string two_thousand = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "语";
    return s;
  }();
  const double inf = std::numeric_limits<double>::infinity();
  // The bounds 0.25 and 4 are themselves allowed. NaN needs care, because it compares false with
  // both bounds and would slip through a test for "too small or too large". The row with an empty
  // text and a blank voice expects the message about the voice, so that check must come before the
  // one on the text. A text of nothing but white space counts as empty.
  struct Row {
    std::string text;
    SpeechSettings settings;
    std::string want;
  } rows[] = {
      {"hi", preview(1, 0.25), "audio/mpeg 12 1"},
      {"hi", preview(1, 4), "audio/mpeg 12 1"},
      {"hi", preview(1, 0.24), "AI 调用失败: 朗读速度必须在 0.25–4 之间"},
      {"hi", preview(1, 4.01), "AI 调用失败: 朗读速度必须在 0.25–4 之间"},
      {"hi", preview(1, inf), "AI 调用失败: 朗读速度必须在 0.25–4 之间"},
      {"hi", preview(1, std::nan("")), "AI 调用失败: 朗读速度必须在 0.25–4 之间"},
      {"", preview(1, 1, " \t"), "AI 调用失败: 朗读模型 ID 与音色必填"},
      {two_thousand, preview(1), "audio/mpeg 12 1"},
      {two_thousand + "语", preview(1), "AI 调用失败: 朗读片段须为 1–2000 字符"},
      {" \n ", preview(1), "AI 调用失败: 朗读片段须为 1–2000 字符"},
      {"hi", preview(2), "AI 调用失败: 此文本协议不支持语音，请选择 OpenAI 兼容或 Gemini 接入"},
      {"hi", preview(3), "AI 调用失败: 未知协议: bogus"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(synth(row.text, row.settings), row.want)
        << row.settings.speed << " " << row.text.size();
  // Three rows succeed and so send a request: the speeds 0.25 and 4, and the text of exactly 2000
  // characters.
  EXPECT_EQ(fake_.http().wait_for_hits(3).size(), 3u);
}

TEST_F(SpeechTest, OpenAiCompatibleAudioComesBackAsSoxReadsIt) {
  if (fixture("voice.mp3").empty()) GTEST_SKIP() << "espeak-ng and sox are not installed";
  // The base is a full chat address here. The expected path /v1/audio/speech shows that the chat
  // ending is replaced and not extended.
  profile(1, "openai-responses", "", fake_.base_url() + "/v1/chat/completions");
  // The outer spaces must be gone from the request, which carries "tts-1". The spoken text is
  // treated differently: " hi" keeps its leading space.
  assign_speech(1, " tts-1 ");
  const std::pair<std::string, std::string> rows[] = {
      {"voice.mp3", "audio/mpeg"}, {"voice.ogg", "audio/ogg"}, {"voice.wav", "audio/wav"}};
  for (const auto& [name, mime] : rows) {
    SCOPED_TRACE(name);
    const std::string audio = fixture(name);
    // This content type says nothing about the format, so the reported type has to come from the
    // bytes.
    fake_.set_speech_reply(audio, "application/octet-stream");
    SpeechResult result;
    EXPECT_EQ(synth(" hi", std::nullopt, &result),
              mime + " " + std::to_string(audio.size()) + " 1");
    EXPECT_EQ(std::string(result.bytes.begin(), result.bytes.end()), audio);
    // Dropping the six characters of "voice." leaves the extension, which soxi also prints as the
    // type, except that it calls an Ogg file "vorbis".
    EXPECT_EQ(soxi(result.bytes, name, "-t"), name.substr(6) == "ogg" ? "vorbis" : name.substr(6));
  }
  // Index 2 is the request of the WAV row. No options are stored yet, so the voice "alloy" and the
  // speed 1.0 are defaults, and mp3 is requested whatever the server then returns.
  const auto hit = fake_.http().wait_for_hits(3).at(2);
  EXPECT_EQ(hit.path, "/v1/audio/speech");
  EXPECT_EQ(
      hit.body,
      R"({"model":"tts-1","voice":"alloy","input":" hi","speed":1.0,"response_format":"mp3"})");
  EXPECT_FALSE(hit.headers.count("Authorization"));

  // Stored options: a voice that is no text stays the default; an integer speed counts.
  set_setting("speech_options", R"({"voice":5,"speed":2})");
  // Real MP3 bytes labelled as JSON are refused. The request has been sent by then, so its body
  // can still show how the stored options were read.
  fake_.set_speech_reply(fixture("voice.mp3"), "application/json");
  EXPECT_EQ(synth("hi"), "AI 调用失败: 朗读端点未返回可播放音频，请检查语音模型与协议");
  EXPECT_NE(
      fake_.http().wait_for_hits(4).at(3).body.find(R"("voice":"alloy","input":"hi","speed":2.0)"),
      std::string::npos);
  // Broken JSON in the stored options is reported as an error instead of falling back to the
  // defaults. The parser's own detail follows the prefix, so the test compares just the start.
  sql("UPDATE settings SET value='{' WHERE key='speech_options'");
  EXPECT_TRUE(synth("hi").starts_with("JSON 序列化失败: ")) << synth("hi");
}

TEST_F(SpeechTest, GeminiPcmIsWrappedAsWav) {
  const std::string raw = fixture("voice.raw");
  if (raw.empty()) GTEST_SKIP() << "espeak-ng and sox are not installed";
  profile(1, "gemini", "g-key", fake_.base_url() + "/v1beta/");
  // Division binds tighter than "&", so this halves the size and then clears the lowest bit: 10
  // bytes give 5 and then 4. An even cut keeps the two bytes of a sample in the same part.
  const std::size_t half = raw.size() / 2 & ~std::size_t{1};
  auto part = [](std::string_view pcm, const char* mime) {
    const std::vector<std::uint8_t> bytes(pcm.begin(), pcm.end());
    return nlohmann::json{
        {"inlineData", {{"mimeType", mime}, {"data", util::base64::encode(bytes)}}}};
  };
  // The number of braces matters. The JSON library reads a list of name and value pairs as an
  // object and other lists as an array, so the additional pair makes candidates an array with one
  // object.
  auto reply = [](nlohmann::json parts) {
    return nlohmann::json{{"candidates", {{{"content", {{"parts", parts}}}}}}}.dump();
  };
  // The text part ahead of the audio must be skipped and the two audio parts joined in order. The
  // second type first gives the unusable "rate=x", which must not hide the valid rate after it.
  fake_.set_gemini_speech_reply(
      reply({{{"text", "x"}},
             part(std::string_view(raw).substr(0, half), "audio/L16;codec=pcm;rate=24000"),
             part(std::string_view(raw).substr(half), "audio/L16; rate=x; rate=24000")}));
  // The model already carries the "models/" prefix, and the base ends in /v1beta/; the path
  // checked below must contain each of them once.
  SpeechSettings settings{1, "models/x-tts", "Kore", 1.5};
  SpeechResult result;
  // The size is a 44-byte WAV header plus the PCM. The speed of 1.5 comes back as the playback
  // rate, since the Gemini request body has no field for it.
  EXPECT_EQ(synth("hi", settings, &result),
            "audio/wav " + std::to_string(44 + raw.size()) + " 1.5");
  EXPECT_EQ(soxi(result.bytes, "gemini.wav", "-r"), "24000");
  // A mono 16-bit sample takes two bytes, so the sample count is half of the PCM size.
  EXPECT_EQ(soxi(result.bytes, "gemini.wav", "-s"), std::to_string(raw.size() / 2));
  const auto hit = fake_.http().wait_for_hits(1).at(0);
  EXPECT_EQ(hit.path, "/v1beta/models/x-tts:generateContent");
  EXPECT_EQ(hit.headers.find("x-goog-api-key")->second, "g-key");
  EXPECT_EQ(
      hit.body,
      R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"responseModalities":["AUDIO"],)"
      R"("speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}}}})");

  // A rate of 4000 is refused, and so is a part without a rate followed by one that says 16000. A
  // missing rate alone is no error: the third row gets past that check and fails because three
  // bytes cannot hold whole 16-bit samples. Where Gemini answers without audio, its block reason
  // or its text is passed on, with white space collapsed and the key blanked out.
  const std::pair<std::string, std::string> failures[] = {
      {reply({part("\1\2", "audio/L16;rate=4000")}), "AI 调用失败: Gemini PCM 采样率无效"},
      {reply({part("\1\2", "audio/L16"), part("\1\2", "audio/pcm;rate=16000")}),
       "AI 调用失败: Gemini PCM 采样率无效"},
      {reply({part("\1\2\3", "audio/L16")}), "AI 调用失败: Gemini 未返回有效 PCM 音频"},
      {reply({part("\1", "audio/ogg")}), "AI 调用失败: Gemini 返回了不支持的音频格式"},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", "AI 调用失败: Gemini 未返回音频: SAFETY"},
      {reply({{{"text", "I  cannot\n speak g-key"}}}),
       "AI 调用失败: Gemini 未返回音频: I cannot speak [redacted]"},
      {"not json", "AI 调用失败: Gemini 未返回有效 JSON 音频响应"},
  };
  for (const auto& [body, want] : failures) {
    fake_.set_gemini_speech_reply(body);
    EXPECT_EQ(synth("hi", settings), want) << body;
  }
}

TEST_F(SpeechTest, ErrorDetailsAreCleanedAndRedacted) {
  LocalHttpServer server;
  // The handler captures status and body by reference, so changing them between calls changes the
  // next answer without registering a new handler.
  int status = 401;
  std::string body;
  server.server().Post("/v1/audio/speech", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  server.start();
  profile(1, "openai", "sk-key", server.url("/v1"));
  // Error code and message are joined, runs of white space shrink to one space, and the key is
  // replaced. A numeric status such as 429 serves in place of a code. A body that is not JSON
  // gives a general hint instead of its text. An error field counts as a failure even with HTTP
  // 200, and the message then names no status.
  const std::tuple<int, std::string, std::string> rows[] = {
      {401, R"({"error":{"code":"invalid_api_key","message":"bad key sk-key\n  here"}})",
       "AI 调用失败: 朗读 HTTP 401: invalid_api_key bad key [redacted] here"},
      {429, R"({"error":{"status":429,"message":"slow down"}})",
       "AI 调用失败: 朗读 HTTP 429: 429 slow down"},
      {500, "<html>oops</html>", "AI 调用失败: 朗读 HTTP 500: 请检查模型、权限与端点"},
      {200, R"({"error":"quota"})", "AI 调用失败: 朗读服务: quota"},
  };
  for (const auto& [code, text, want] : rows) {
    status = code;
    body = text;
    EXPECT_EQ(synth("hi", preview(1)), want);
  }
}

TEST_F(SpeechTest, SpeechGoesThroughTheProcessProxyAndChatDoesNot) {
  auto proxy = testing_support::ProxyServer::tinyproxy();
  if (!proxy.available()) GTEST_SKIP() << "tinyproxy is not installed";
  fake_.set_speech_reply("ID3 fake mp3", "audio/mpeg");
  profile(1, "openai", "k", fake_.base_url() + "/v1");
  http::set_proxy_url(proxy.address());
  EXPECT_EQ(synth("hi", preview(1)), "audio/mpeg 12 1");
  // Chat uses the same fake server while the proxy is still set, so the difference in route comes
  // from the kind of call and not from the target.
  auto chat = ai::complete(*ai::build_client({"openai", "k", fake_.base_url() + "/v1", "m"}),
                           {"", {}, "hi", 8});
  ASSERT_TRUE(chat.ok()) << chat.error().text();
  const auto hits = fake_.http().wait_for_hits(2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "/v1/audio/speech");
  // A proxy adds a Via header to what it forwards, so its presence or absence tells which way the
  // request came.
  EXPECT_TRUE(hits[0].headers.count("Via")) << "speech went direct";
  EXPECT_EQ(hits[1].path, "/v1/chat/completions");
  EXPECT_FALSE(hits[1].headers.count("Via")) << "chat went through the proxy";
}

TEST_F(SpeechTest, TheKeyNeverFollowsARedirectToAnotherHost) {
  LocalHttpServer other;
  // This server would answer with acceptable audio, so following the redirect would show up as a
  // result that starts with "audio/".
  other.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ID3 fake mp3", "audio/mpeg");
  });
  other.start();
  LocalHttpServer server;
  server.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // Status 307 keeps the method and the body, so a client that followed it would repeat the
    // whole POST at the other server.
    res.set_redirect("http://localhost:" + std::to_string(other.port()) + req.path, 307);
  });
  server.start();
  profile(1, "openai", "k", server.url("/v1"));
  profile(2, "gemini", "k", server.url(""));
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(synth("hi", preview(id)).starts_with("audio/"));
  }
  // The servers log a hit only after answering it.
  EXPECT_EQ(server.wait_for_hits(2).size(), 2u);
  EXPECT_EQ(other.hits().size(), 0u);
}

TEST(DetectAudioTest, ContainersByTheirFirstBytes) {
  auto bytes = [](std::string_view s) { return json::Bytes(s.begin(), s.end()); };
  // The bytes ff e0 begin an MPEG frame because its sync mark is eleven set bits; ff df has a zero
  // among them and is refused. The RIFF rows state a length of 12, since the literal would
  // otherwise end at its first zero byte. A JSON or text type overrules matching bytes, and an
  // audio type cannot make up for missing ones.
  const std::tuple<std::string, std::string, std::string> rows[] = {
      {"ID3x", "", "audio/mpeg"},
      {"\xff\xe0", "audio/mpeg; q=1", "audio/mpeg"},
      {"OggS", "audio/ogg", "audio/ogg"},
      {std::string("RIFF\0\0\0\0WAVE", 12), "", "audio/wav"},
      {std::string("RIFF\0\0\0\0WAVX", 12), "", ""},
      {"ID3x", "application/json", ""},
      {"ID3x", "text/plain", ""},
      {"\xff\xdf", "", ""},
      {"", "audio/mpeg", ""},
  };
  for (const auto& [data, type, mime] : rows) {
    auto got = ai::speech::detect_audio(bytes(data), type);
    EXPECT_EQ(got.ok() ? got->mime : "", mime) << data << " " << type;
  }
  // A base that already ends in the wanted version does not get it twice, and the call after this
  // one shows another version, v1, being replaced by v1beta.
  EXPECT_EQ(ai::speech::gemini_url("http://h/v1beta/", "v1beta", "models/"),
            "http://h/v1beta/models/");
  EXPECT_EQ(ai::speech::gemini_url("http://h/v1", "v1beta", "models/"), "http://h/v1beta/models/");
}

}  // namespace

}  // namespace core_ai_speech_test
