/*
 * Turns the proxy settings into the connection the program uses, and tests a proxy without
 * adopting it. The setting commands write to the store first and then call apply_proxy_settings,
 * which reads the store again, picks a URL by mode, sets the process-wide proxy and rebuilds the
 * shared client. The test stands apart: time_proxy builds its own client from the text it is
 * given, so settings and shared client stay as they are.
 */
#include "app/commands/proxy.h"

#include <chrono>
#include <exception>

#include "core/feed/fetch.h"
#include "core/http/client.h"
#include "core/http/http.h"
#include "core/runtime/runtime.h"
#include "core/store/settings.h"
#include "core/util/utf8.h"

namespace commands {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

// The timeout text in failed_check_reason spells this limit out as 8 seconds, so the two have to
// change together.
constexpr long kTestTimeoutMs = 8000;

// A returned text means failure and an empty optional means success. The callers have stored the
// setting by now, so a failure answered here does not undo it: the store keeps the new value.
Outcome apply_then_null(lib::AppState& state) {
  if (auto failed = apply_proxy_settings(state)) return Outcome::failure(*failed);
  return Outcome::null();
}

// Why a proxy text is unusable, in words the user can act on; the URL
// parser's own reason ("relative URL without a base") says nothing to them.
std::string unusable_reason(std::string_view trimmed) {
  if (trimmed.empty()) return "请填写代理地址";
  if (auto parsed = http::client::parse_proxy_address(trimmed); parsed.ok()) {
    return "不支持「" + parsed->scheme() +
           "」代理，可用 http、https、socks4、socks4a、socks5、socks5h";
  }
  return "应写成 主机:端口 或 协议://主机:端口";
}

// A failed check through the proxy, by kind; only the rare other causes keep
// the library's text, as a detail.
std::string failed_check_reason(const http::client::Proxy& proxy,
                                const http::client::FailureInfo& info, const Error& error) {
  const std::string where = proxy.host + ":" + std::to_string(proxy.port);
  switch (info.kind) {
    case http::client::FailureKind::Connect:
      return "没有经代理 " + where + " 连上检测地址，请确认代理程序已启动、地址和端口无误";
    case http::client::FailureKind::Timeout:
      return "8 秒内没有经代理 " + where + " 连上检测地址，请确认代理能访问外网";
    case http::client::FailureKind::Other:
      break;
  }
  return "代理 " + where + " 没有转发这次请求，请检查代理类型以及它是否要求登录（详情：" +
         error.text() + "）";
}

// Compares with the same texts get_proxy answers, so a mode read there can be sent back unchanged.
// A new ProxyMode has to join this list, or set_proxy_mode refuses it as unknown.
std::optional<store::ProxyMode> mode_from_text(std::string_view text) {
  for (auto mode : {store::ProxyMode::Auto, store::ProxyMode::Manual, store::ProxyMode::Off})
    if (text == store::settings::proxy_mode_text(mode)) return mode;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> detect_proxy_blocking(runtime::Runtime& rt) {
  try {
    // get() holds the calling thread until detection ends. An exception here reads as no system
    // proxy, so in Auto mode the process-wide proxy is then cleared.
    return rt.spawn_blocking([] { return http::detect_system_proxy(); }).get();
  } catch (const std::exception&) {
    return std::nullopt;  // the job was dropped at shutdown
  }
}

// Store errors return before anything is set, so the proxy in use survives an unreadable setting.
std::optional<std::string> apply_proxy_settings(lib::AppState& state) {
  auto mode = store::settings::proxy_mode(state.store);
  if (!mode.ok()) return error::error_message(mode.error());
  std::optional<std::string> chosen;
  switch (*mode) {
    case store::ProxyMode::Auto:
      chosen = detect_proxy_blocking(state.runtime);
      break;
    // The stored URL is read in this case alone, so a failure to read it cannot stop a switch to
    // Auto or Off.
    case store::ProxyMode::Manual: {
      auto stored = store::settings::proxy_url(state.store);
      if (!stored.ok()) return error::error_message(stored.error());
      chosen = std::move(*stored);
      break;
    }
    case store::ProxyMode::Off:
      break;
  }
  // Set before the rebuild, which is passed no proxy of its own and would otherwise still work
  // from the previous one.
  http::set_proxy_url(std::move(chosen));
  if (auto rebuilt = feed::fetch::rebuild_shared_client(state.http); !rebuilt.ok())
    return error::error_message(rebuilt.error());
  return std::nullopt;
}

std::variant<std::int64_t, std::string> time_proxy(std::string_view proxy_text,
                                                   std::string_view check_url) {
  const std::string_view trimmed = util::utf8::trim(proxy_text);
  auto proxy = http::client::parse_proxy_url(trimmed);
  if (!proxy.ok()) return "代理地址无效：" + unusable_reason(trimmed);
  // Copied because the builder takes the original by move, while the failure text still needs host
  // and port after the request.
  const http::client::Proxy used = *proxy;
  proxy->no_proxy = std::string(http::kNoProxyHosts);
  http::client::Builder builder;
  builder.total_timeout_ms(kTestTimeoutMs).proxy(std::move(*proxy));
  auto client = builder.build();
  if (!client.ok()) return client.error().text();

  http::client::Request request;
  request.url = std::string(check_url);
  // The clock starts once the client is built, so its setup does not count towards the time
  // reported.
  const auto start = std::chrono::steady_clock::now();
  http::client::FailureInfo info;
  auto response = client->send(request, &info);
  if (!response.ok()) return "连接失败：" + failed_check_reason(used, info, response.error());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A reply alone is not success: 204 passes, while a 302 or 407 that arrives here becomes a
  // failure text with its code.
  if (response->status < 200 || response->status > 299) {
    return "代理返回异常状态 " + std::to_string(response->status) + " " +
           std::string(http::client::reason_phrase(response->status));
  }
  // The cast drops the fraction: 249.9 ms is reported as 249, and a reply within 1 ms as 0, which
  // is still a success.
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void register_proxy_commands(lib::CommandTable& table) {
  table.add("get_proxy", Mode::Task, [](Invocation& inv) {
    lib::AppState& state = *inv.context().state;
    auto mode = store::settings::proxy_mode(state.store);
    if (!mode.ok()) return Outcome::error(mode.error());
    auto manual = store::settings::proxy_url(state.store);
    if (!manual.ok()) return Outcome::error(manual.error());
    ProxyInfo info;
    info.mode = std::string(store::settings::proxy_mode_text(*mode));
    info.manual_url = std::move(*manual);
    // Detection runs whatever the mode, so the answer shows the system's proxy even while Manual
    // or Off is in force.
    info.detected = detect_proxy_blocking(state.runtime);
    // A text the proxy rule rejects is never applied, so it is not in effect.
    info.effective = http::current_proxy_url();
    if (info.effective && !http::usable_proxy(*info.effective)) info.effective.reset();
    return Outcome::value(info);
  });

  table.add("set_proxy_mode", Mode::Task, [](Invocation& inv) {
    const std::string text = ARG(inv.arg<std::string>("mode"));
    const auto mode = mode_from_text(text);
    if (!mode) return Outcome::failure("未知代理模式");
    lib::AppState& state = *inv.context().state;
    if (auto stored = store::settings::set_proxy_mode(state.store, *mode); !stored.ok())
      return Outcome::error(stored.error());
    return apply_then_null(state);
  });

  table.add("set_proxy", Mode::Task, [](Invocation& inv) {
    const auto url = ARG(inv.opt<std::string>("url"));
    const std::string trimmed(util::utf8::trim(url.value_or(std::string())));
    // A missing, empty or blank url skips the parse and is stored as an empty text, which is how
    // the manual address is cleared.
    if (!trimmed.empty()) {
      if (auto proxy = http::client::parse_proxy_url(trimmed); !proxy.ok()) {
        return Outcome::failure("代理地址无效：" + unusable_reason(trimmed) +
                                "（示例 http://127.0.0.1:7897 或 socks5://127.0.0.1:10808）");
      }
    }
    lib::AppState& state = *inv.context().state;
    if (auto stored = store::settings::set_proxy_url(state.store, trimmed); !stored.ok())
      return Outcome::error(stored.error());
    // The mode is not changed here. Under Auto or Off the new address is stored but not chosen
    // until the mode becomes Manual.
    return apply_then_null(state);
  });

  table.add("test_proxy", Mode::Task, [](Invocation& inv) {
    const std::string url = ARG(inv.arg<std::string>("url"));
    auto check_url = store::settings::proxy_check_url(inv.context().state->store);
    if (!check_url.ok()) return Outcome::error(check_url.error());
    auto timed = time_proxy(url, *check_url);
    if (auto* failure = std::get_if<std::string>(&timed)) return Outcome::failure(*failure);
    return Outcome::value(std::get<std::int64_t>(timed));
  });
}

}  // namespace commands
