// How the program reaches the network: the proxy mode and manual URL kept in
// the settings, applied to the process-wide proxy and the shared client, and
// the four proxy commands. Everything here blocks its thread (detection starts
// child processes, the test makes a request): call it from tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/lib/command_context.h"
#include "core/json/record.h"

namespace runtime {
class Runtime;
}

namespace commands {

// What get_proxy answers.
struct ProxyInfo {
  std::string mode;                       // "auto", "manual" or "off"
  std::optional<std::string> manual_url;  // the stored manual URL
  std::optional<std::string> detected;    // what the system names now
  // The process-wide proxy as stored, when the proxy rule accepts it.
  std::optional<std::string> effective;
};

// The system proxy, detected on the blocking pool; none when the system
// names none or the job could not run.
std::optional<std::string> detect_proxy_blocking(runtime::Runtime& rt);

// Applies the stored mode: sets the process-wide proxy (the detected one,
// the stored URL or none) and rebuilds the shared client. Fails with the
// store's or the rebuild's user text; after a failed rebuild the new proxy
// stays set while the shared client keeps the old one.
std::optional<std::string> apply_proxy_settings(lib::AppState& state);

// Times one GET of `check_url` through `proxy_text` alone (8 s limit, no
// user agent): whole milliseconds until the response head, or the failure
// text "代理地址无效：{}", the client's build text, "连接失败：{}" or
// "代理返回异常状态 {code} {reason}", each {} saying in our words what went
// wrong and what to check.
std::variant<std::int64_t, std::string> time_proxy(std::string_view proxy_text,
                                                   std::string_view check_url);

// get_proxy, set_proxy_mode, set_proxy, test_proxy.
void register_proxy_commands(lib::CommandTable& table);

}  // namespace commands

template <>
struct json::Record<commands::ProxyInfo> {
  static constexpr std::string_view name = "ProxyInfo";
  static constexpr auto members =
      std::make_tuple(json::required("mode", &commands::ProxyInfo::mode),
                      json::optional("manual_url", &commands::ProxyInfo::manual_url),
                      json::optional("detected", &commands::ProxyInfo::detected),
                      json::optional("effective", &commands::ProxyInfo::effective));
};
