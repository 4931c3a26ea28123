#include "app/commands/accounts.h"

#include <optional>
#include <string>

#include "app/commands/window.h"
#include "app/lib/account_refresh.h"
#include "app/lib/state.h"
#include "core/account/sync.h"
#include "core/json/args.h"
#include "core/json/record.h"
#include "core/secret/secret.h"
#include "core/store/accounts.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace {

// The account data as the interface sends it; the kind is read by hand for
// its own failure texts.
struct InputWire {
  json::Value kind;
  std::string name;
  std::string endpoint;
  std::string username;
  std::string credential;
};

}  // namespace

template <>
struct json::Record<InputWire> {
  static constexpr std::string_view name = "AccountInput";
  static constexpr auto members = std::make_tuple(
      json::required("kind", &InputWire::kind), json::required("name", &InputWire::name),
      json::required("endpoint", &InputWire::endpoint),
      json::defaulted("username", &InputWire::username),
      json::defaulted("credential", &InputWire::credential));
};

// What the interface sees of an account: never the credential or the cursor.
template <>
struct json::Record<store::accounts::Account> {
  using A = store::accounts::Account;
  static constexpr std::string_view name = "Account";
  static constexpr auto members = std::make_tuple(
      json::required("id", &A::id), json::required("kind", &A::kind),
      json::required("name", &A::name), json::required("endpoint", &A::endpoint),
      json::required("username", &A::username),
      json::optional("last_synced_at", &A::last_synced_at),
      json::optional("last_error", &A::last_error), json::required("created_at", &A::created_at));
};

namespace commands::accounts {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

Result<store::accounts::Account> connect(const lib::AppState& state, account::AccountInput input,
                                         std::optional<std::int64_t> id) {
  std::optional<store::accounts::Account> stored;
  if (id) {
    stored = TRY(store::accounts::get(state.store, state.sealer, *id));
    if (!stored) return Error::not_found("account");
    // Before any login: a changed endpoint must never receive the stored credential.
    if (stored->kind != account::kind_text(input.kind) ||
        util::without_trailing_slashes(stored->endpoint) !=
            util::without_trailing_slashes(input.endpoint) ||
        stored->username != input.username)
      return Error::account("要更换服务、服务器或用户，请新建一个账户；旧账户的缓存请另行删除");
    if (input.credential.empty())
      input.credential = TRY(store::accounts::credential_or_reask(*stored));
  }
  TRY(account::login(input));
  const std::string name(util::utf8::trim(input.name));
  if (name.empty()) return Error::account("账户名称不能为空");
  const std::string sealed = TRY(state.sealer.seal(input.credential));
  auto decode = [&state](const store::db::Row& row) {
    return store::accounts::decode_account(row, state.sealer);
  };
  std::optional<store::accounts::Account> saved;
  if (!id) {
    saved = TRY(store::pool::query_one(
        state.store,
        "INSERT INTO accounts(kind,name,endpoint,username,credential,created_at) "
        "VALUES(?,?,?,?,?,?) RETURNING *",
        decode, account::kind_text(input.kind), name,
        util::without_trailing_slashes(input.endpoint), input.username, sealed, util::unix_now()));
  } else {
    saved = TRY(store::pool::query_one(
        state.store,
        "UPDATE accounts SET name=?,credential=?,last_error=NULL WHERE id=? RETURNING *", decode,
        name, sealed, *id));
  }
  if (!saved)
    return Error::db("no rows returned by a query that expected to return at least one row");
  return std::move(*saved);
}

// Where a kind's API lives, for a login that found none at the address.
std::string_view api_address_hint(account::Kind kind) {
  switch (kind) {
    case account::Kind::FreshRss:
      return "FreshRSS 的 API 地址形如 https://rss.example.com/api/greader.php";
    case account::Kind::GoogleReader:
      return "Google Reader API 的地址是 accounts/ClientLogin 和 reader/api/0/ 所在的地址";
    case account::Kind::Miniflux:
      return "Miniflux 的 API 地址就是它的网站地址，如 https://miniflux.example.com/";
    case account::Kind::Ttrss:
      return "Tiny Tiny RSS 的 API 地址就是它的网站地址（其下有 api/），如 "
             "https://tt-rss.example.com/";
    case account::Kind::Fever:
      return "Fever 的 API 地址形如 https://rss.example.com/api/fever.php";
  }
  return "";
}

// A login that reached no server, or a server without the API there (its
// reply no JSON: mostly the web page), gets a reason and what to do; the library's own words follow
// on a line of their own, as details. Other failures keep their text.
std::string login_failure_text(const Error& e, account::Kind kind) {
  std::string lead;
  if (e.is(error::Kind::Json)) {
    // Mostly the service's web page at the address typed instead of its API.
    lead =
        "服务器的回答不是 API 的回答，服务器地址很可能不对：" + std::string(api_address_hint(kind));
  } else if (e.is_net()) {
    lead = "连接服务器失败：请检查服务器地址和端口是否正确，并确认服务正在运行、本机能够访问它";
  } else if (e.is_http_status() && e.status() == 404) {
    lead = "服务器上没有找到 API（HTTP 404），服务器地址很可能不对：" +
           std::string(api_address_hint(kind));
  } else if (e.is_http_status()) {
    lead = "服务器拒绝了登录（HTTP " + std::to_string(e.status()) +
           "）：请确认服务器地址是服务的 API 地址，且服务运行正常";
  } else {
    return error::error_message(e);
  }
  return lead + "\n详细信息：" + error::error_message(e);
}

}  // namespace

void register_account_commands(lib::CommandTable& table) {
  table.add("connect_account", Mode::Task, [](Invocation& inv) {
    const InputWire wire = ARG(inv.arg<InputWire>("input"));
    const auto id = ARG(inv.opt<std::int64_t>("id"));
    account::AccountInput input;
    if (auto reason = account::kind_from_json(wire.kind, input.kind))
      return Outcome::failure(json::args::detail::invalid_args(inv.command(), "input", *reason));
    input.name = wire.name;
    input.endpoint = wire.endpoint;
    input.username = wire.username;
    input.credential = wire.credential;
    const account::Kind kind = input.kind;
    auto saved = connect(*inv.context().state, std::move(input), id);
    // Only the login talks to the server: Net and HttpStatus come from it.
    if (!saved.ok()) return Outcome::failure(login_failure_text(saved.error(), kind));
    commands::emit_accounts_changed(inv.context().app);
    return Outcome::value(*saved);
  });

  table.add("remove_account", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    auto removed =
        store::pool::execute(inv.context().state->store, "DELETE FROM accounts WHERE id=?", id);
    if (!removed.ok()) return Outcome::error(removed.error());
    commands::emit_accounts_changed(inv.context().app);
    return Outcome::null();
  });

  table.add("list_accounts", Mode::Task, [](Invocation& inv) {
    const lib::AppState& state = *inv.context().state;
    auto accounts = store::accounts::list(state.store, state.sealer);
    if (!accounts.ok()) return Outcome::error(accounts.error());
    // A credential sealed under another installation's key (a backup from
    // another machine) fails every sync: the listing says so before one runs.
    for (store::accounts::Account& account : *accounts)
      if (!account.credential) account.last_error = std::string(secret::kReenterText);
    return Outcome::value(*accounts);
  });

  table.add("sync_account", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    auto report = account_refresh::sync_and_record(*inv.context().state, id);
    commands::emit_accounts_changed(inv.context().app);
    return Outcome::from(report);
  });

  table.add("subscribe_account", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    const auto url = ARG(inv.arg<std::string>("url"));
    const lib::AppState& state = *inv.context().state;
    Result<void> done = account::subscribe_remote(state.store, state.sealer, id, url);
    if (done.ok()) {
      // The pass brings the new subscription in as a local feed.
      if (auto synced = account_refresh::sync_and_record(state, id); !synced.ok())
        done = std::move(synced).error();
    }
    commands::emit_accounts_changed(inv.context().app);
    return Outcome::from(done);
  });

  table.add("unsubscribe_account", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    const lib::AppState& state = *inv.context().state;
    auto done = account::unsubscribe_feed(state.store, state.sealer, id, feed_id);
    if (!done.ok()) return Outcome::error(done.error());
    commands::emit_accounts_changed(inv.context().app);
    return Outcome::null();
  });
}

}  // namespace commands::accounts
