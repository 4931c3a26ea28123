// The generic settings pair (get_setting, set_setting) over the six keys that need no
// command of their own, and the custom prompt commands (get_prompt, set_prompt). Each
// is a task on the store's pool; bodies block their thread for one statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/lib/command_context.h"

namespace commands {

namespace settings {
inline constexpr std::string_view kDedicatedApiText =
    "该设置须通过专用接口访问 / This setting requires its dedicated API";
inline constexpr std::string_view kInvalidValueText = "设置值无效 / Invalid setting value";
// Nothing for one of the six generic keys, else the refusal text.
std::optional<std::string> check_generic_key(std::string_view key);
}  // namespace settings

void register_ai_settings_commands(lib::CommandTable& table);

}  // namespace commands
