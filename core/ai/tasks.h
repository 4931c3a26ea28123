// What every AI task does around its call of a model: find the profile and
// model assigned to its feature, read the user's custom prompt, cap the
// article text at the task's budget, form the result cache key, and strip
// the code fence a model may wrap around a JSON answer. The lookups read the
// store afresh on each call; the rest are pure functions. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/ai/config.h"
#include "core/error/error.h"
#include "core/store/pool.h"

namespace secret {
class Sealer;
}

namespace ai {

// The text with at most 4 x `budget` characters (Unicode scalars); a longer
// text is cut on a character boundary and gets "\n\n[…正文过长已截断]".
std::string truncate_for_prompt(std::string_view text, std::uint32_t budget);

// The lower-case hex SHA-256 of "{kind}|{model}|{content}".
std::string cache_key(std::string_view kind, std::string_view model, std::string_view content);

}  // namespace ai

namespace ai::tasks {

// The client of the profile assigned to `feature` and the assignment's model
// text as stored. Fails with Ai "尚未为「{}」分配模型，请到设置页 AI 区配置"
// (the feature's name) when it has none, with build_client's errors for an
// unusable profile, with Ai asking for the key again when it no longer
// opens, or Db.
Result<std::pair<AiClient, std::string>> feature_model_or_error(const store::Pool& pool,
                                                                const secret::Sealer& sealer,
                                                                std::string_view feature);

// As above for `primary`; when it has no assignment, the answer for
// `fallback`.
Result<std::pair<AiClient, std::string>> resolve_feature_model(const store::Pool& pool,
                                                               const secret::Sealer& sealer,
                                                               std::string_view primary,
                                                               std::string_view fallback);

// The setting "prompt_{task}" as stored, none when absent or blank. Fails
// with Db.
Result<std::optional<std::string>> load_prompt_override(const store::Pool& pool,
                                                        std::string_view task);

// `text` trimmed, without a leading "```json" or "```" and a trailing "```",
// trimmed again. A view into `text`.
std::string_view strip_code_fence(std::string_view text);

}  // namespace ai::tasks
