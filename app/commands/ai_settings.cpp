/*
 * Registers the commands that read and write plain settings and custom prompts, both kept in the
 * same settings store. A generic key must pass check_generic_key, while a prompt task must be one
 * of three fixed names, from which the storage key is then built. Refusals come before the store
 * is read or written.
 */
#include "app/commands/ai_settings.h"

#include <string>

#include "core/store/settings.h"
#include "core/util/utf8.h"

namespace commands {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace settings {

std::optional<std::string> check_generic_key(std::string_view key) {
  if (store::settings::is_generic_key(key)) return std::nullopt;
  return std::string(kDedicatedApiText);
}

}  // namespace settings

namespace {

// These are prompt task names, not feature names: "summary" is accepted here, while "summarize" is
// not. The AI commands load their overrides under the same three names.
bool is_prompt_task(std::string_view task) {
  return task == "summary" || task == "translate" || task == "selection_translate";
}

std::string unknown_task_text(std::string_view task) {
  return "未知 prompt 任务: " + std::string(task);
}

}  // namespace

void register_ai_settings_commands(lib::CommandTable& table) {
  table.add("get_setting", Mode::Task, [](Invocation& inv) {
    const auto key = ARG(inv.arg<std::string>("key"));
    if (auto refused = settings::check_generic_key(key)) return Outcome::failure(*refused);
    return Outcome::from(store::settings::get(inv.context().state->store, key));
  });

  table.add("set_setting", Mode::Task, [](Invocation& inv) {
    const auto key = ARG(inv.arg<std::string>("key"));
    const auto value = ARG(inv.arg<std::string>("value"));
    if (auto refused = settings::check_generic_key(key)) return Outcome::failure(*refused);
    // Which values are valid depends on the key, so this check follows the one on the key.
    if (!store::settings::is_accepted_generic_value(key, value)) {
      return Outcome::failure(settings::kInvalidValueText);
    }
    return Outcome::from(store::settings::set(inv.context().state->store, key, value));
  });

  table.add("get_prompt", Mode::Task, [](Invocation& inv) {
    const auto task = ARG(inv.arg<std::string>("task"));
    if (!is_prompt_task(task)) return Outcome::failure(unknown_task_text(task));
    return Outcome::from(store::settings::task_prompt(inv.context().state->store, task));
  });

  table.add("set_prompt", Mode::Task, [](Invocation& inv) {
    const auto task = ARG(inv.arg<std::string>("task"));
    const auto value = ARG(inv.arg<std::string>("value"));
    if (!is_prompt_task(task)) return Outcome::failure(unknown_task_text(task));
    // The key is built from a fixed prefix and a checked task name, so the caller cannot reach
    // other settings through it.
    const std::string key = std::string(store::settings::kPromptPrefix) + task;
    // A prompt of blanks alone is stored as an empty string.
    return Outcome::from(
        store::settings::set(inv.context().state->store, key, util::utf8::trim(value)));
  });
}

}  // namespace commands
