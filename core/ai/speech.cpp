/*
 * Turns a text segment into playable audio with one HTTP request. synthesize() drives the work:
 * load_target() finds the provider, key and settings, the input is checked, and a body is built in
 * the OpenAI or the Gemini form. An OpenAI-style reply is the audio itself, which detect_audio()
 * recognizes by its first bytes. A Gemini reply is JSON, from which gemini_audio() decodes base64
 * parts and wraps raw PCM as WAV. Failures reach the caller as text in a SpeechFailure, and text
 * quoted from a provider's reply passes through clean() first.
 */
#include "core/ai/speech.h"

#include <charconv>
#include <cmath>

#include "core/ai/config.h"
#include "core/ai/endpoint.h"
#include "core/http/http.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/secret/secret.h"
#include "core/store/ai.h"
#include "core/store/settings.h"
#include "core/url/url.h"
#include "core/util/base64.h"
#include "core/util/utf8.h"

namespace ai::speech {
namespace {

// Applies to the response body as received. A Gemini reply is base64 inside JSON, so 32 MiB of it
// holds less than 24 MiB of audio.
constexpr std::size_t kMaxAudioBytes = 32u * 1024 * 1024;
constexpr std::size_t kMaxErrorBodyBytes = 1u * 1024 * 1024;

SpeechOutcome fail(const Error& e) { return SpeechFailure{error::error_message(e)}; }
SpeechOutcome plain(std::string_view text) { return SpeechFailure{std::string(text)}; }

// The value at a JSON pointer ("/a/0/b"), or nullptr.
const json::Value* pointer(const json::Value& root, std::string_view path) {
  // Each round drops the leading "/" and takes the token up to the next one: "/a/0/b" gives "a",
  // "0", "b". A path must therefore be empty, which returns the root, or begin with "/". The
  // escapes "~0" and "~1" are not decoded.
  const json::Value* v = &root;
  while (!path.empty()) {
    path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    const std::string_view token = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (v->is_object()) {
      v = v->find(token);
    } else if (v->is_array()) {
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // The whole token must be a number within the array: "1x", an empty token or an index equal
      // to the size gives nullptr.
      if (ec != std::errc() || end != token.data() + token.size() || index >= v->as_array().size())
        return nullptr;
      v = &v->as_array()[index];
    } else {
      return nullptr;
    }
    if (v == nullptr) return nullptr;
  }
  return v;
}

// The key is redacted before the text is shortened; the other way round, a cut through the middle
// of the key could leave a piece that no longer matches it.
std::string clean(std::string_view text, std::string_view api_key) {
  const std::string redacted = redact(text, api_key);
  std::string words;
  util::utf8::append_words(words, redacted);
  std::size_t pos = 0;
  // Steps over up to 240 characters, so the resize below falls on a character boundary. 240
  // Chinese characters of three bytes each keep 720 bytes.
  for (std::size_t n = 0; n < 240 && pos < words.size(); ++n) util::utf8::decode(words, pos);
  words.resize(pos);
  return words;
}

// Lowest byte first on any host, as WAV requires: 24000 is 0x5DC0 and goes out as C0 5D 00 00.
void put_u32(json::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(json::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_text(json::Bytes& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

// The rate of an "audio/L16;codec=pcm;rate=24000" type; 24000 without one.
std::uint32_t pcm_rate(std::string_view mime) {
  std::size_t start = mime.find(';');
  while (start != std::string_view::npos) {
    const std::size_t next = mime.find(';', start + 1);
    // For the last parameter next is npos, so the count runs past the end and substr clamps it to
    // the rest.
    std::string_view piece = util::utf8::trim(mime.substr(start + 1, next - start - 1));
    if (piece.starts_with("rate=")) {
      piece.remove_prefix(5);
      std::uint32_t rate = 0;
      const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), rate);
      // Digits must fill the value. "rate=24000Hz", a signed number or one too large for 32 bits
      // is passed over, and the search goes on to the next parameter.
      if (ec == std::errc() && end == piece.data() + piece.size() && !piece.empty() &&
          piece.front() != '-' && piece.front() != '+')
        return rate;
    }
    start = next;
  }
  return 24000;
}

// The audio of a Gemini reply, or the walk's failure text.
Result<SpeechResult> gemini_audio(const json::Value& reply, double speed) {
  const json::Value* parts = pointer(reply, "/candidates/0/content/parts");
  if (parts == nullptr || !parts->is_array())
    return Error::ai("Gemini 未返回语音（可能被拦截或模型不支持）");
  json::Bytes pcm;
  std::optional<std::uint32_t> rate;
  for (const auto& part : parts->as_array()) {
    // Parts without inline data, such as text, are skipped rather than refused.
    const json::Value* inline_data = part.is_object() ? part.find("inlineData") : nullptr;
    if (inline_data == nullptr) continue;
    const json::Value* mime_value = inline_data->find("mimeType");
    if (mime_value == nullptr || !mime_value->is_string() || mime_value->as_string().size() < 9)
      return Error::ai("Gemini 返回了不支持的音频格式");
    const std::string& mime = mime_value->as_string();
    const json::Value* data_value = inline_data->find("data");
    const std::string_view data = data_value != nullptr && data_value->is_string()
                                      ? std::string_view(data_value->as_string())
                                      : std::string_view();
    // These types are complete files, so the first one is the whole answer: PCM gathered before it
    // is dropped and later parts are not read.
    if (mime.starts_with("audio/wav") || mime.starts_with("audio/mpeg")) {
      auto bytes = util::base64::decode(data);
      if (!bytes) return Error::ai("Gemini 音频编码无效");
      SpeechResult result = TRY(detect_audio(std::move(bytes).value(), mime));
      // The Gemini request carries no speed, so the wish is handed on as a playback rate in place
      // of detect_audio()'s 1.0.
      result.playback_rate = speed;
      return result;
    }
    if (mime.starts_with("audio/L16") || mime.starts_with("audio/pcm")) {
      const std::uint32_t this_rate = pcm_rate(mime);
      // One WAV header will describe all the joined samples, so a part with a different rate is an
      // error. 8000 and 96000 themselves are accepted.
      if (this_rate < 8000 || this_rate > 96000 || (rate && *rate != this_rate))
        return Error::ai("Gemini PCM 采样率无效");
      rate = this_rate;
      auto bytes = util::base64::decode(data);
      if (!bytes) return Error::ai("Gemini PCM 编码无效");
      pcm.insert(pcm.end(), bytes->begin(), bytes->end());
      continue;
    }
    return Error::ai("Gemini 返回了不支持的音频格式");
  }
  // Samples are two bytes wide. The check is on the joined data, so a sample may be split between
  // two parts. Non-empty pcm also means that rate was set, which the next line relies on.
  if (pcm.empty() || pcm.size() % 2 != 0) return Error::ai("Gemini 未返回有效 PCM 音频");
  return SpeechResult{wav_from_pcm(pcm, *rate), "audio/wav", speed};
}

// What a request needs, from either source. The protocol is still the stored text; synthesize()
// parses it.
struct Target {
  std::string protocol;
  std::string api_key;
  std::string base_url;
  SpeechSettings settings;
};

// Settings and profile, or the failure the command answers with.
std::variant<Target, SpeechOutcome> load_target(const store::Pool& pool,
                                                const secret::Sealer& sealer,
                                                const std::optional<SpeechSettings>& preview) {
  // A preview names its profile and brings its own model, voice and speed, so neither the stored
  // assignment nor the stored options are read.
  if (preview) {
    auto profiles = store::ai::list_profiles(pool, sealer);
    if (!profiles) return fail(profiles.error());
    for (auto& profile : *profiles) {
      if (profile.id != preview->profile_id) continue;
      // Only an absent key stops here. A present but empty one goes on, and the OpenAI-style
      // request then has no Authorization header.
      if (!profile.api_key) return fail(Error::ai(std::string(secret::kReenterText)));
      return Target{profile.protocol, *profile.api_key, profile.base_url, *preview};
    }
    return plain("朗读接入已被删除");
  }
  auto assignments = store::ai::list_assignments(pool);
  if (!assignments) return fail(assignments.error());
  const store::AiAssignment* assigned = nullptr;
  for (const auto& a : *assignments) {
    if (a.feature == "speech") {
      assigned = &a;
      break;
    }
  }
  if (assigned == nullptr) return plain("请在 AI 设置中单独配置朗读模型与音色");
  // Voice and speed are defaults, kept unless the stored options below hold a usable value.
  // Options that are not valid JSON are a failure, but a member of the wrong type just leaves its
  // default.
  SpeechSettings settings{assigned->profile_id, assigned->model, "alloy", 1.0};
  auto options = store::settings::get(pool, "speech_options");
  if (!options) return fail(options.error());
  if (*options) {
    auto parsed = json::reader::parse(**options);
    if (!parsed) return fail(parsed.error());
    if (const json::Value* voice = parsed->find("voice"); voice && voice->is_string())
      settings.voice = voice->as_string();
    if (const json::Value* speed = parsed->find("speed")) {
      // JSON numbers come in three kinds, and a speed written as 2 is not a float, so each kind is
      // converted. The range is left to validate_settings(), which refuses negatives.
      switch (speed->type()) {
        case json::Value::Type::kUnsigned:
          settings.speed = static_cast<double>(speed->as_unsigned());
          break;
        case json::Value::Type::kSigned:
          settings.speed = static_cast<double>(speed->as_signed());
          break;
        case json::Value::Type::kFloat:
          settings.speed = speed->as_float();
          break;
        default:
          break;
      }
    }
  }
  // The list above gave the profile id and model; this lookup gives the protocol, base URL and key
  // for the same feature.
  auto endpoint = store::ai::feature_assignment(pool, sealer, "speech");
  if (!endpoint) return fail(endpoint.error());
  if (!*endpoint) return plain("请先单独分配朗读模型");
  auto key = store::ai::api_key_or_reask(**endpoint);
  if (!key) return fail(key.error());
  return Target{(*endpoint)->protocol, *key, (*endpoint)->base_url, settings};
}

}  // namespace

Result<void> validate_settings(const SpeechSettings& settings) {
  if (util::utf8::trim(settings.model).empty() || util::utf8::trim(settings.voice).empty())
    return Error::ai("朗读模型 ID 与音色必填");
  // NaN compares false with both bounds and would pass without the isfinite test. Both 0.25 and 4
  // are allowed.
  if (!std::isfinite(settings.speed) || settings.speed < 0.25 || settings.speed > 4)
    return Error::ai("朗读速度必须在 0.25–4 之间");
  return error::ok();
}

Result<SpeechResult> detect_audio(json::Bytes bytes, std::string_view content_type) {
  // The length is tested first, so short or empty input never reads past the end.
  const auto starts = [&](std::string_view tag, std::size_t at = 0) {
    return bytes.size() >= at + tag.size() &&
           std::equal(tag.begin(), tag.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // An MPEG stream starts with an ID3 tag or with a frame sync of eleven set bits, that is 0xFF
  // and then at least 0xE0. FF FB passes; FF D8, the start of a JPEG, does not.
  const bool mpeg = starts("ID3") || (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] >= 0xE0);
  const bool ogg = starts("OggS");
  // Bytes 4 to 7 of a RIFF file hold its size, so the form name is looked for at offset 8.
  const bool wav = bytes.size() >= 12 && starts("RIFF") && starts("WAVE", 8);
  const std::string_view main_type =
      util::utf8::trim(content_type.substr(0, content_type.find(';')));
  // The declared type can only veto. A missing or odd one is no obstacle, and the reported mime
  // comes from the bytes.
  if (!bytes.empty() && (mpeg || ogg || wav) && main_type.find("json") == std::string_view::npos &&
      !main_type.starts_with("text/")) {
    std::string mime = wav ? "audio/wav" : ogg ? "audio/ogg" : "audio/mpeg";
    return SpeechResult{std::move(bytes), std::move(mime), 1.0};
  }
  return Error::ai("朗读端点未返回可播放音频，请检查语音模型与协议");
}

std::string gemini_url(std::string_view base, std::string_view version, std::string_view prefix) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // Trailing slashes are already gone, so a base ending in "/v1beta/" is recognized too and the
  // version is not doubled.
  if (base.ends_with("/v1beta")) {
    base.remove_suffix(7);
  } else if (base.ends_with("/v1")) {
    base.remove_suffix(3);
  }
  return std::string(base) + "/" + std::string(version) + "/" + std::string(prefix);
}

json::Bytes wav_from_pcm(const json::Bytes& pcm, std::uint32_t rate) {
  json::Bytes out;
  out.reserve(44 + pcm.size());
  // The header's sizes are 32-bit, so the PCM must stay below 4 GiB less the header. The body
  // limit in synthesize() keeps replies far under that.
  const auto size = static_cast<std::uint32_t>(pcm.size());
  put_text(out, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 100 bytes of PCM make a file of 144 and a
  // value of 136.
  put_u32(out, 36 + size);
  put_text(out, "WAVE");
  put_text(out, "fmt ");
  // A 16-byte format chunk: PCM, one channel, the rate, bytes per second, bytes per frame, bits
  // per sample. At 24000 Hz the bytes per second are 48000.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, rate);
  put_u32(out, rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  put_text(out, "data");
  put_u32(out, size);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

std::optional<std::string> error_detail(std::string_view body, std::string_view api_key) {
  auto parsed = json::reader::parse(body);
  // Audio bytes are not JSON and end here, which lets synthesize() call this on any reply.
  if (!parsed) return std::nullopt;
  const json::Value* error = parsed->find("error");
  if (error == nullptr) return std::nullopt;
  std::string message;
  std::string code;
  if (error->is_object()) {
    if (const json::Value* m = error->find("message"); m && m->is_string())
      message = m->as_string();
    const json::Value* c = error->find("code");
    // "status" stands in only when "code" is absent. A code that is not a string is written as
    // JSON, so 400 becomes "400".
    if (c == nullptr) c = error->find("status");
    if (c != nullptr) {
      if (c->is_string()) {
        code = c->as_string();
      } else {
        json::writer::write_value(code, *c);
      }
    }
  } else if (error->is_string()) {
    message = error->as_string();
  } else {
    // An "error" that is null or of another type counts as no error.
    return std::nullopt;
  }
  // Code 401 with the message "bad key" gives "401 bad key". If both are empty only the space is
  // left, which clean() removes, and the result is none.
  std::string detail = clean(code + " " + message, api_key);
  if (detail.empty()) return std::nullopt;
  return detail;
}

SpeechOutcome synthesize(const store::Pool& pool, const secret::Sealer& sealer,
                         std::string_view text, const std::optional<SpeechSettings>& preview,
                         const runtime::CancelFlag* cancel) {
  auto loaded = load_target(pool, sealer, preview);
  // load_target() returns an outcome only when it failed, so it is passed on unchanged.
  if (auto* outcome = std::get_if<SpeechOutcome>(&loaded)) return std::move(*outcome);
  const Target target = std::get<Target>(std::move(loaded));
  const SpeechSettings& settings = target.settings;

  if (auto valid = validate_settings(settings); !valid) return fail(valid.error());
  // Length is counted in characters, not bytes: 2000 Chinese characters are 6000 bytes and still
  // fit. The untrimmed text is counted, as that is what is sent.
  if (util::utf8::trim(text).empty() || util::utf8::count_scalars(text) > 2000)
    return fail(Error::ai("朗读片段须为 1–2000 字符"));
  const auto protocol = Protocol::parse(target.protocol);
  if (!protocol) return fail(Error::ai("未知协议: " + target.protocol));
  std::string base(util::utf8::trim(target.base_url));
  if (base.empty()) base = Protocol::default_base_url(*protocol);

  auto http = http::apply_proxy(http::client::Builder()).total_timeout_ms(kSpeechTimeoutMs).build();
  if (!http) return fail(http.error());
  // Past this point the protocol is Gemini or one of the two OpenAI kinds, which the two-way split
  // on is_gemini relies on.
  if (*protocol == AiProtocol::Anthropic)
    return fail(Error::ai("此文本协议不支持语音，请选择 OpenAI 兼容或 Gemini 接入"));

  http::client::Request req;
  // The body of an error status is needed, since error_detail() takes the provider's message from
  // it.
  req.read_body_on_error = true;
  req.follow_cross_origin_redirects = false;  // the key is in a header
  req.body_limit = kMaxAudioBytes;
  req.error_body_limit = kMaxErrorBodyBytes;
  std::string body;
  const bool is_gemini = *protocol == AiProtocol::Gemini;
  if (!is_gemini) {
    req.url = join_endpoint(base, "audio/speech");
    if (!target.api_key.empty())
      req.headers.emplace_back("Authorization", "Bearer " + target.api_key);
    body = "{\"model\":";
    json::writer::write_text(body, util::utf8::trim(settings.model));
    body += ",\"voice\":";
    json::writer::write_text(body, util::utf8::trim(settings.voice));
    body += ",\"input\":";
    json::writer::write_text(body, text);
    body += ",\"speed\":";
    // The server applies the speed here, so the result keeps a playback rate of 1.0.
    json::writer::write_decimal(body, settings.speed);
    body += ",\"response_format\":\"mp3\"}";
  } else {
    auto parsed = url::parse(gemini_url(base, "v1beta", "models/"));
    if (!parsed) return fail(parsed.error());
    // An opaque path has no segments, so a model could not be appended to it.
    if (parsed->has_opaque_path()) return fail(Error::ai("朗读端点无效"));
    // The path already ends in "models/", so an id given as "models/x" is cut to "x".
    std::string_view model = util::utf8::trim(settings.model);
    while (model.starts_with("models/")) model.remove_prefix(7);
    std::string path = parsed->pathname();
    if (path.ends_with('/')) path.pop_back();
    path += "/" + encode_path_segment(std::string(model) + ":generateContent");
    std::string tail;
    if (parsed->query()) tail += "?" + *parsed->query();
    const std::string href = parsed->href_without_fragment();
    // The href ends in the path and then the query, so taking off both lengths finds where the
    // path starts. With the path "/v1beta/models/" (15) and no query, an href of 40 characters
    // gives 25. A fragment would upset this count, hence the href without one.
    const std::size_t path_at = href.size() - tail.size() - parsed->pathname().size();
    req.url = href.substr(0, path_at) + path + tail;
    req.headers.emplace_back("x-goog-api-key", target.api_key);
    body = "{\"contents\":[{\"parts\":[{\"text\":";
    json::writer::write_text(body, text);
    body +=
        "}]}],\"generationConfig\":{\"responseModalities\":[\"AUDIO\"],\"speechConfig\":{"
        "\"voiceConfig\":{\"prebuiltVoiceConfig\":{\"voiceName\":";
    json::writer::write_text(body, util::utf8::trim(settings.voice));
    // Five braces close prebuiltVoiceConfig, voiceConfig, speechConfig, generationConfig and the
    // root.
    body += "}}}}}";
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.method = "POST";
  req.body = std::move(body);
  // The flag is captured by value, so the callback does not hold the caller's pointer.
  if (cancel != nullptr) req.cancelled = [flag = *cancel] { return flag.is_cancelled(); };

  http::client::FailureInfo info;
  auto response = http->send(req, &info);
  if (!response) {
    // A body that broke off after the head is a read failure, not a send one.
    if (info.head_status != 0 && info.kind == http::client::FailureKind::Other)
      return fail(Error::net(response.error().text()));
    return fail(send_error("Speech", {info.kind, response.error().text()}));
  }
  if (response->body_too_large) return fail(Error::net("response body over its size limit"));
  // A type with other than visible ASCII is treated as missing, which leaves the verdict to the
  // audio bytes.
  const auto type_header = http::client::find_header(response->headers, "Content-Type");
  const std::string content_type =
      type_header && http::client::is_visible_ascii(*type_header) ? std::string(*type_header) : "";

  const auto detail = error_detail(response->body, target.api_key);
  const int status = response->status;
  if (status < 200 || status > 299)
    return fail(Error::ai("朗读 HTTP " + std::to_string(status) + ": " +
                          detail.value_or("请检查模型、权限与端点")));
  // A success status can still carry an error object. Testing for it before the audio keeps the
  // service's own message, which a generic "no playable audio" would otherwise replace.
  if (detail) return fail(Error::ai("朗读服务: " + *detail));
  if (!is_gemini) {
    json::Bytes bytes(response->body.begin(), response->body.end());
    auto audio = detect_audio(std::move(bytes), content_type);
    if (!audio) return fail(audio.error());
    return std::move(audio).value();
  }
  auto reply = json::reader::parse(response->body);
  if (!reply) return fail(Error::ai("Gemini 未返回有效 JSON 音频响应"));
  auto audio = gemini_audio(*reply, settings.speed);
  if (audio) return std::move(audio).value();
  // With no usable audio, the reply may say why: first the block reason, then text the model gave
  // instead of speech. If neither is a string, the error from gemini_audio() stands.
  for (std::string_view path :
       {"/promptFeedback/blockReason", "/candidates/0/content/parts/0/text"}) {
    const json::Value* reason = pointer(*reply, path);
    if (reason != nullptr && reason->is_string())
      return fail(Error::ai("Gemini 未返回音频: " + clean(reason->as_string(), target.api_key)));
  }
  return fail(audio.error());
}

}  // namespace ai::speech
