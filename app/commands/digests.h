// Saved digests: save_digest, list_digests (which drops the lapsed ones first), delete_digest and
// set_digest_keep. Tasks; each body is the store's digests operation on the pool.
#pragma once

#include <string_view>

#include "app/lib/command_context.h"

namespace commands::digests {

// The reply to a digest that is empty once trimmed: a plain text, not an Error.
inline constexpr std::string_view kEmptyDigestText = "摘要内容为空，不保存";

void register_digest_commands(lib::CommandTable& table);

}  // namespace commands::digests
