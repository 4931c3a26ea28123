/*
 * Registers the AI profile commands and does their work. Handlers read their arguments, then call
 * a helper here or the store directly; the helpers check the input before they write. Stored
 * profiles are read through store::ai::list_profiles with the sealer, after which a profile's
 * api_key has three states: no value when the stored key does not open, an empty string when no
 * key is stored, and otherwise the key itself. Both connection tests end in test_ai_connectivity,
 * one with a config built from a saved profile, the other with the config it was sent.
 */
#include "app/commands/ai_profiles.h"

#include <algorithm>
#include <utility>

#include "core/ai/complete.h"
#include "core/ai/models.h"
#include "core/secret/secret.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace commands {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

// Builds the failing form of TextOr. T cannot be deduced from the text, so callers name it, as in
// failed<std::string>(...).
template <class T>
TextOr<T> failed(std::string text) {
  // The value must stay empty here: ok() looks only at the value, not at whether a failure text is
  // set.
  return TextOr<T>{std::nullopt, std::move(text)};
}

// Turns a TextOr into a command reply; the failure text goes out unchanged, since it is already
// complete.
Outcome reply_text_or(const TextOr<std::string>& result) {
  return result.ok() ? Outcome::value(*result.value) : Outcome::failure(result.failure);
}

// A stored key that no longer opens cannot be sent: the user must enter it again.
Result<std::string> clear_key(const store::AiProfile& profile) {
  // Only a missing value is refused. An empty string means that no key is stored and is passed on,
  // so a provider that needs no key can still be called.
  if (!profile.api_key) return Error::ai(std::string(secret::kReenterText));
  return *profile.api_key;
}

// An exact, case-sensitive match against kAiFeatures: "summarize" passes, while "summary", the
// name of a prompt task, does not.
bool is_feature(std::string_view feature) {
  return std::find(std::begin(kAiFeatures), std::end(kAiFeatures), feature) !=
         std::end(kAiFeatures);
}

// Checks the protocol, fills in defaults for a blank address and a blank name, then stores the
// profile. An unknown protocol is refused before anything is written.
Outcome add_profile(const Invocation& inv, const std::string& name, const std::string& protocol,
                    const std::string& base_url, const std::string& api_key) {
  const auto parsed = ai::Protocol::parse(protocol);
  if (!parsed) return Outcome::error(Error::ai("未知协议: " + protocol));
  // Only a blank address means the default; one made of slashes is stored empty.
  const std::string_view typed_base = util::utf8::trim(base_url);
  // The emptiness test runs on the trimmed text before slashes are removed. Spaces alone therefore
  // select the protocol's default address, while "host/" becomes "host".
  const std::string_view base = typed_base.empty() ? ai::Protocol::default_base_url(*parsed)
                                                   : util::without_trailing_slashes(typed_base);
  std::string_view label = util::utf8::trim(name);
  // The default label depends on the parsed protocol, so this has to come after the parse above.
  if (label.empty()) label = ai::Protocol::display_name(*parsed);
  auto added = store::ai::add_profile(lib::store_of(inv), lib::sealer_of(inv), label,
                                      ai::Protocol::id(*parsed), base, util::utf8::trim(api_key));
  if (!added) return Outcome::error(added.error());
  // The reply goes through to_profile_views, which takes a list, so that the stored key is reduced
  // to flags before it leaves.
  return Outcome::value(privacy::to_profile_views({*added}).front());
}

// Changes the name, address and key of a profile; the protocol is not among the arguments. Unlike
// add_profile, a blank name or address gets no default here and is handed to the store as an empty
// string.
Outcome update_profile(const Invocation& inv, std::int64_t id, const std::string& name,
                       const std::string& base_url, const std::string& api_key,
                       bool clear_api_key) {
  // The profile is loaded first both to report an unknown id and to have the current key at hand
  // for the case where none was typed.
  auto loaded = privacy::load_profile(lib::store_of(inv), lib::sealer_of(inv), id);
  if (!loaded.ok()) return Outcome::failure(loaded.failure);
  // The order of the cases decides who wins: clear_api_key beats a typed key, and a typed key
  // beats the stored one. With clear_api_key set and "abc" typed, the key becomes "". With
  // neither, a stored "abc" is passed back to the store.
  std::optional<std::string> key;
  if (clear_api_key) {
    key = "";
  } else if (!util::utf8::trim(api_key).empty()) {
    // A key of spaces alone fails the test above and counts as not typed, so it cannot replace the
    // stored one.
    key = std::string(util::utf8::trim(api_key));
  } else if (loaded.value->api_key) {
    key = std::string(util::utf8::trim(*loaded.value->api_key));
  }
  // Otherwise the stored key no longer opens and is left as it is.
  return Outcome::from(
      store::ai::update_profile(lib::store_of(inv), lib::sealer_of(inv), id, util::utf8::trim(name),
                                util::without_trailing_slashes(util::utf8::trim(base_url)), key));
}

// Asks the provider for its model names, stores them on the profile and replies with the same
// list. The profile, its protocol and its key are all checked before the network is used.
Outcome fetch_models(const Invocation& inv, std::int64_t profile_id) {
  const store::Pool& pool = lib::store_of(inv);
  auto profiles = store::ai::list_profiles(pool, lib::sealer_of(inv));
  if (!profiles) return Outcome::error(profiles.error());
  // The iterator points into the local profiles list, which has to stay alive and unchanged until
  // the fetch below has used the profile.
  auto profile = std::find_if(profiles->begin(), profiles->end(),
                              [&](const store::AiProfile& p) { return p.id == profile_id; });
  if (profile == profiles->end())
    return Outcome::failure("profile 不存在: " + std::to_string(profile_id));
  const auto protocol = ai::Protocol::parse(profile->protocol);
  if (!protocol) return Outcome::failure("未知协议: " + profile->protocol);
  auto key = clear_key(*profile);
  if (!key) return Outcome::error(key.error());
  auto names = ai::models::fetch(*protocol, profile->base_url, *key);
  if (!names) return Outcome::error(names.error());
  // The names are stored before the reply. If the write fails, the command reports that error even
  // though the fetch succeeded, so a successful reply means the list was saved.
  if (auto stored = store::ai::set_profile_models(pool, profile_id, *names); !stored)
    return Outcome::error(stored.error());
  return Outcome::value(*names);
}

// Points a feature at a profile and a model. The checks that need no database come first, and the
// model is not compared with the profile's stored list, so a name typed by hand is accepted.
Outcome set_assignment(const Invocation& inv, const std::string& feature, std::int64_t profile_id,
                       const std::string& model) {
  if (!is_feature(feature)) return Outcome::error(Error::ai("未知功能: " + feature));
  // Only checked trimmed: the model is stored as sent.
  if (util::utf8::trim(model).empty()) return Outcome::error(Error::ai("模型 ID 必填"));
  const store::Pool& pool = lib::store_of(inv);
  // Two failures are kept apart: the query itself failing, and the query working but finding no
  // such profile.
  auto exists = store::ai::profile_exists(pool, profile_id);
  if (!exists) return Outcome::error(exists.error());
  if (!*exists) return Outcome::error(Error::not_found(std::to_string(profile_id)));
  return Outcome::from(store::ai::set_assignment(pool, feature, profile_id, model));
}

}  // namespace

namespace privacy {

// Searches the full list for the id. Errors come back as text, so a caller cannot tell a missing
// profile from a store error except by the wording.
TextOr<store::AiProfile> load_profile(const store::Pool& pool, const secret::Sealer& sealer,
                                      std::int64_t id) {
  auto profiles = store::ai::list_profiles(pool, sealer);
  if (!profiles) return failed<store::AiProfile>(error::error_message(profiles.error()));
  // The list belongs to this call, so the match can be moved out of it instead of copied.
  for (store::AiProfile& p : *profiles)
    if (p.id == id) return TextOr<store::AiProfile>{std::move(p), {}};
  return failed<store::AiProfile>(std::string(kProfileNotFoundText));
}

std::vector<AiProfileView> to_profile_views(const std::vector<store::AiProfile>& profiles) {
  std::vector<AiProfileView> views;
  views.reserve(profiles.size());
  for (const store::AiProfile& p : profiles) {
    // The two flags follow the state of api_key. No value gives has_api_key true and
    // api_key_unreadable true; "" gives false and false; "abc" gives true and false. The emptiness
    // test is reached only when there is a value, which keeps the dereference valid.
    views.push_back(AiProfileView{p.id, p.name, p.protocol, p.base_url,
                                  !p.api_key || !p.api_key->empty(), !p.api_key, p.models,
                                  p.created_at});
  }
  return views;
}

}  // namespace privacy

// A provider that answers at all counts as a success; the text is not compared with "ok", so the
// caller sees what the model really said.
TextOr<std::string> test_ai_connectivity(ai::AiConfig config) {
  auto client = ai::build_client(config);
  if (!client) return failed<std::string>(error::error_message(client.error()));
  ai::ChatRequest probe;
  probe.system = "Reply with exactly: ok";
  probe.user = "ping";
  probe.max_tokens = 8;
  auto answer = ai::complete(*client, probe);
  if (!answer) return failed<std::string>(error::error_message(answer.error()));
  return TextOr<std::string>{std::move(answer->text), {}};
}

void register_ai_profile_commands(lib::CommandTable& table) {
  table.add("add_ai_profile", Mode::Task, [](Invocation& inv) {
    const auto name = ARG(inv.arg<std::string>("name"));
    const auto protocol = ARG(inv.arg<std::string>("protocol"));
    const auto base_url = ARG(inv.arg<std::string>("baseUrl"));
    const auto api_key = ARG(inv.arg<std::string>("apiKey"));
    return add_profile(inv, name, protocol, base_url, api_key);
  });

  table.add("update_ai_profile", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    const auto name = ARG(inv.arg<std::string>("name"));
    const auto base_url = ARG(inv.arg<std::string>("baseUrl"));
    const auto api_key = ARG(inv.arg<std::string>("apiKey"));
    // An absent clearApiKey means false, so a caller that omits it cannot erase a key by accident.
    const auto clear_api_key = ARG(inv.opt<bool>("clearApiKey"));
    return update_profile(inv, id, name, base_url, api_key, clear_api_key.value_or(false));
  });

  table.add("delete_ai_profile", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    return Outcome::from(store::ai::delete_profile(lib::store_of(inv), id));
  });

  table.add("list_ai_profiles", Mode::Task, [](Invocation& inv) {
    auto profiles = store::ai::list_profiles(lib::store_of(inv), lib::sealer_of(inv));
    if (!profiles) return Outcome::error(profiles.error());
    return Outcome::value(privacy::to_profile_views(*profiles));
  });

  // Saves a list supplied by the caller without contacting the provider, through the same store
  // call that fetch_models uses.
  table.add("set_profile_models", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    const auto models = ARG(inv.arg<std::vector<std::string>>("models"));
    return Outcome::from(store::ai::set_profile_models(lib::store_of(inv), id, models));
  });

  table.add("fetch_ai_models", Mode::Task, [](Invocation& inv) {
    const auto profile_id = ARG(inv.arg<std::int64_t>("profileId"));
    return fetch_models(inv, profile_id);
  });

  table.add("test_ai_profile", Mode::Task, [](Invocation& inv) {
    const auto profile_id = ARG(inv.arg<std::int64_t>("profileId"));
    const auto model = ARG(inv.arg<std::string>("model"));
    auto loaded = privacy::load_profile(lib::store_of(inv), lib::sealer_of(inv), profile_id);
    if (!loaded.ok()) return Outcome::failure(loaded.failure);
    // An unreadable key stops the test here, before a request is built.
    auto key = clear_key(*loaded.value);
    if (!key) return Outcome::error(key.error());
    // AiConfig is filled by position: protocol, key, address, model. These are all strings, so a
    // swapped pair would be easy to miss.
    return reply_text_or(test_ai_connectivity(
        ai::AiConfig{loaded.value->protocol, *key, loaded.value->base_url, model}));
  });

  // Tests settings that need not be saved: the key comes with the config, and neither the store
  // nor the sealer is used.
  table.add("test_ai_connection", Mode::Task, [](Invocation& inv) {
    auto config = ARG(inv.arg<ai::AiConfig>("config"));
    return reply_text_or(test_ai_connectivity(std::move(config)));
  });

  table.add("set_ai_assignment", Mode::Task, [](Invocation& inv) {
    const auto feature = ARG(inv.arg<std::string>("feature"));
    const auto profile_id = ARG(inv.arg<std::int64_t>("profileId"));
    const auto model = ARG(inv.arg<std::string>("model"));
    return set_assignment(inv, feature, profile_id, model);
  });

  table.add("list_ai_assignments", Mode::Task, [](Invocation& inv) {
    return Outcome::from(store::ai::list_assignments(lib::store_of(inv)));
  });
}

}  // namespace commands
