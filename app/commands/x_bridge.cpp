/*
 * Deploys a local RSS-Bridge container for X feeds and manages the login it uses. Deploying looks
 * up the client parameters, prepares a port, runs the container with the stored proxy and login,
 * and moves existing bridge feeds to a changed port. Setting a login stores it first and then, if
 * the bridge is running, applies it there at once; testing asks the running bridge itself.
 * Container work that can block is sent to the runtime's blocking pool, and the command waits for
 * its result.
 */
#include "app/commands/x_bridge.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "app/companion/x_client_template.h"
#include "core/companion/containers.h"
#include "core/companion/rssbridge.h"
#include "core/companion/xlookup.h"
#include "core/http/client.h"
#include "core/store/feeds.h"
#include "core/store/settings.h"
#include "core/util/utf8.h"

namespace commands::x_bridge {

using lib::Invocation;
using lib::on_blocking_pool;
using lib::Outcome;
using lib::state_of;
using lib::dispatch::Mode;
namespace containers = companion::containers;
namespace rssbridge = companion::rssbridge;
namespace xlookup = companion::xlookup;

namespace {

// The end-to-end tests point the lookups at servers of their own: the
// document at "{base}/API.json" and the resolver at "{base}".
xlookup::LookupConfig lookup_config() {
  xlookup::LookupConfig config = xlookup::build_lookup_config();
  // A variable that is set but empty counts as unset.
  if (const char* base = std::getenv("TL_TEST_ONLY_X_LOOKUP_BASE"); base && *base) {
    config.query_id_url = std::string(base) + "/API.json";
    config.resolver = base;
  }
  return config;
}

// The stored proxy as a container reaches it; none when absent or unreadable.
std::optional<std::string> bridge_proxy(const lib::AppState& state) {
  auto stored = store::settings::proxy_url(state.store);
  if (!stored.ok() || !*stored) return std::nullopt;
  return rssbridge::to_docker_host_url(**stored);
}

// A stored cookie back in the clear; one stored in the clear before (or
// sealed elsewhere) is taken as it is.
std::string opened(const lib::AppState& state, const std::string& stored) {
  return state.sealer.open(stored).value_or(stored);
}

// A store error is treated like a missing login, so a deployment goes ahead without one instead of
// failing.
std::optional<rssbridge::Login> stored_login(const lib::AppState& state) {
  auto pair = store::settings::x_auth(state.store);
  if (!pair.ok() || !*pair) return std::nullopt;
  return rssbridge::Login(opened(state, (*pair)->first), opened(state, (*pair)->second));
}

Outcome deploy(Invocation& inv) {
  lib::AppState& state = state_of(inv);
  const xlookup::LookupConfig config = lookup_config();
  const xlookup::XBridgeParams looked_up = xlookup::lookup_x_bridge_params(state.runtime, config);

  // The jobs below capture their own copy of the pacer, not a reference to the state.
  auto pacer = state.pacer;
  const rssbridge::Ports ports = on_blocking_pool(
      state,
      [pacer] {
        return rssbridge::prepare_rssbridge_container(containers::real_port_probe(*pacer));
      },
      rssbridge::Ports{});

  rssbridge::RunInput input;
  input.client = {looked_up.ubsn_id, looked_up.usertweets_id, bridge_proxy(state),
                  stored_login(state)};
  input.x_api_ip = looked_up.x_api_ip;
  input.host_port = ports.new_port;
  const containers::ImageSource source = containers::build_image_source(rssbridge::kImage);
  // Filled inside the try block; the catch returns, so it is set afterwards. There are two ways to
  // fail: an exception from the job or the wait for it, and an error Result from the container run
  // itself.
  std::optional<Result<std::string>> ran;
  try {
    ran = state.runtime
              .spawn_blocking([input, source, pacer] {
                return rssbridge::run_rssbridge_container(app_companion::x_client_template(), input,
                                                          source,
                                                          containers::real_port_probe(*pacer));
              })
              .get();
  } catch (const std::exception& e) {
    return Outcome::failure(e.what());
  }
  if (!ran->ok()) return Outcome::failure(ran->error().text());

  std::uint64_t migrated = 0;
  // Feeds are moved only after the container has started and only if an earlier port is known and
  // differs. With old port 3000 and new port 3001, bridge feed URLs on 3000 are rewritten to 3001;
  // with both at 3000 nothing is touched.
  if (ports.old_port && *ports.old_port != ports.new_port) {
    // Only the bridge's own feed forms follow it.
    auto moved = store::feeds::rewrite_service_urls(state.store, *ports.old_port, ports.new_port,
                                                    "/?action=display&bridge=");
    // A failed rewrite counts as 0 moved feeds and does not fail the command, since the container
    // is already running by then.
    migrated = moved.ok() ? *moved : 0;
  }
  return Outcome::value(ran->value() + rssbridge::port_note(ports, migrated));
}

Outcome set_login(Invocation& inv) {
  lib::AppState& state = state_of(inv);
  // A missing argument and one of only blanks both end up empty, which means "clear" when it holds
  // for both cookies.
  const std::string token(
      util::utf8::trim(ARG(inv.opt<std::string>("authToken")).value_or(std::string())));
  const std::string ct0(util::utf8::trim(ARG(inv.opt<std::string>("ct0")).value_or(std::string())));
  // Both or neither: a token with an empty ct0 compares false with true and is refused before
  // anything is stored.
  if (token.empty() != ct0.empty())
    return Outcome::failure("auth_token 和 ct0 要成对填写（或都留空以清除）");
  const bool saving = !token.empty();

  const secret::Sealer& sealer = state.sealer;
  // Stored before the bridge is touched. If applying it fails later, the command reports the
  // failure but the login stays saved, and the next deployment picks it up through stored_login.
  auto stored = store::settings::set_x_auth(
      state.store, token, ct0, [&sealer](std::string_view plain) { return sealer.seal(plain); });
  if (!stored.ok()) return Outcome::error(stored.error());

  if (!rssbridge::bridge_running()) {
    return Outcome::value(
        std::string(saving ? "登录态已保存，下次点「一键部署」时生效" : "已清除登录态"));
  }
  // The bridge gets a full set of values with the template, not just the login, so the query ids
  // and the proxy are gathered again.
  auto ids = xlookup::fetch_x_query_ids(lookup_config());
  rssbridge::ClientValues values{std::move(ids.first), std::move(ids.second), bridge_proxy(state),
                                 std::nullopt};
  // Uses the trimmed cookies at hand, so nothing has to be unsealed. When clearing, the login
  // stays empty, which puts the bridge back in guest mode.
  if (saving) values.login = rssbridge::Login(token, ct0);
  std::optional<Result<void>> applied;
  try {
    applied =
        state.runtime
            .spawn_blocking([values] {
              return rssbridge::apply_x_auth_to_bridge(app_companion::x_client_template(), values);
            })
            .get();
  } catch (const std::exception& e) {
    return Outcome::failure(e.what());
  }
  if (!applied->ok()) return Outcome::failure(applied->error().text());
  return Outcome::value(std::string(saving ? "登录态已保存并热更新到服务，现在刷新订阅源即可生效"
                                           : "已清除登录态并热更新到服务（回到访客模式）"));
}

Outcome check_login(Invocation& inv) {
  lib::AppState& state = state_of(inv);
  // No published port for the container is taken as the service not running.
  const auto port = on_blocking_pool(
      state,
      [] { return containers::docker_host_port(rssbridge::kContainer, rssbridge::kContainerPort); },
      std::optional<std::uint16_t>());
  if (!port) return Outcome::failure("RSS-Bridge 服务未在运行，请先一键部署");
  auto login = store::settings::x_auth(state.store);
  if (!login.ok()) return Outcome::error(login.error());
  // The stored pair is only tested for presence. The request below is built from the port and the
  // time alone, so the verdict concerns the login the running bridge holds, which may differ from
  // the stored one.
  if (!*login) return Outcome::failure("还没有配置 X 登录态，请先填写 auth_token 和 ct0");

  // The target is a service on this machine, so a proxy must not be used; the whole exchange may
  // take 25 s.
  auto client = http::client::Builder().total_timeout_ms(25'000).no_proxy().build();
  if (!client.ok()) return Outcome::failure(client.error().text());
  http::client::Request request;
  request.url = rssbridge::login_check_url(*port, state.pacer->unix_now());
  // Keeps the body of an error status as well, because the verdict is drawn from the body.
  request.read_body_on_error = true;
  auto reply = client->send(request);
  if (!reply.ok()) return Outcome::failure("请求本机服务失败：" + reply.error().text());
  // A missing mode header counts as not logged in, just like one with another value.
  const auto mode = http::client::find_header(reply->headers, rssbridge::kModeHeader);
  auto verdict = rssbridge::judge_login_check(util::utf8::to_valid(reply->body),
                                              mode && *mode == rssbridge::kLoggedInMode);
  if (!verdict.ok()) return Outcome::failure(verdict.error().text());
  return Outcome::value(verdict.value());
}

}  // namespace

void register_x_bridge_commands(lib::CommandTable& table) {
  table.add("deploy_rssbridge", Mode::Task, [](Invocation& inv) { return deploy(inv); });
  table.add("get_x_auth", Mode::Task, [](Invocation& inv) {
    auto pair = store::settings::x_auth(state_of(inv).store);
    if (!pair.ok()) return Outcome::error(pair.error());
    // Replies only whether a pair is stored; the cookies themselves are not sent to the page.
    return Outcome::value(pair->has_value());
  });
  table.add("set_x_auth", Mode::Task, [](Invocation& inv) { return set_login(inv); });
  table.add("test_x_auth", Mode::Task, [](Invocation& inv) { return check_login(inv); });
}

}  // namespace commands::x_bridge
