// Speech synthesis of one text segment with the provider assigned to
// "speech" (or unsaved preview settings): the OpenAI-compatible
// "audio/speech" endpoint, or Gemini's generateContent with an audio reply.
// Goes through the process-wide proxy, unlike the chat calls. Blocks the
// calling thread; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/runtime/runtime.h"
#include "core/store/pool.h"

namespace secret {
class Sealer;
}

namespace ai::speech {

struct SpeechSettings {
  std::int64_t profile_id = 0;
  std::string model;
  std::string voice;
  double speed = 1.0;
  bool operator==(const SpeechSettings&) const = default;
};

struct SpeechResult {
  json::Bytes bytes;
  std::string mime;  // "audio/mpeg", "audio/ogg" or "audio/wav"
  double playback_rate = 1.0;
  bool operator==(const SpeechResult&) const = default;
};

// The text the speech command answers with when synthesis fails: one of
// three plain texts, or an Error's text form.
struct SpeechFailure {
  std::string text;
};
using SpeechOutcome = std::variant<SpeechResult, SpeechFailure>;

// Each request's overall limit.
inline constexpr long kSpeechTimeoutMs = 90'000;

// A cancelled `cancel` ends the exchange within one poll interval; the
// caller then answers for itself, whatever this returned.
SpeechOutcome synthesize(const store::Pool& pool, const secret::Sealer& sealer,
                         std::string_view text, const std::optional<SpeechSettings>& preview,
                         const runtime::CancelFlag* cancel = nullptr);

// Ai "朗读模型 ID 与音色必填" or "朗读速度必须在 0.25–4 之间".
Result<void> validate_settings(const SpeechSettings& settings);

// The bytes as MPEG, Ogg or WAV audio by their first bytes, unless the
// content type says JSON or text; playback rate 1.0. Fails with Ai.
Result<SpeechResult> detect_audio(json::Bytes bytes, std::string_view content_type);

// `base` without trailing "/" and one "/v1beta" or "/v1", then
// "/{version}/{prefix}".
std::string gemini_url(std::string_view base, std::string_view version, std::string_view prefix);

// A WAV file around 16-bit little-endian mono PCM at `rate` Hz.
json::Bytes wav_from_pcm(const json::Bytes& pcm, std::uint32_t rate);

// The error detail of a reply body ("{code} {message}" of its "error"
// member, the key redacted, white space collapsed, at most 240 characters),
// none when there is none.
std::optional<std::string> error_detail(std::string_view body, std::string_view api_key);

}  // namespace ai::speech

template <>
struct json::Record<ai::speech::SpeechSettings> {
  static constexpr std::string_view name = "SpeechSettings";
  static constexpr auto members =
      std::make_tuple(json::required("profile_id", &ai::speech::SpeechSettings::profile_id),
                      json::required("model", &ai::speech::SpeechSettings::model),
                      json::required("voice", &ai::speech::SpeechSettings::voice),
                      json::required("speed", &ai::speech::SpeechSettings::speed));
};
template <>
struct json::Record<ai::speech::SpeechResult> {
  static constexpr std::string_view name = "SpeechResult";
  static constexpr auto members =
      std::make_tuple(json::required("bytes", &ai::speech::SpeechResult::bytes),
                      json::required("mime", &ai::speech::SpeechResult::mime),
                      json::required("playback_rate", &ai::speech::SpeechResult::playback_rate));
};
