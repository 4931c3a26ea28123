/*
 * Keeps one process-wide proxy URL and hands it to HTTP client builders. At start-up the proxy
 * mode decides whether that URL comes from detection, from the stored setting or stays unset;
 * detection asks the environment first and the Windows registry second. The URL is held as plain
 * text and parsed anew each time a builder is given it, so a malformed one is noticed only then
 * and leaves the builder as it was. Builders already configured do not see later changes.
 */
#include "core/http/http.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "core/store/settings.h"
#include "core/util/process.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace http {
namespace {

std::shared_mutex proxy_mu;
std::optional<std::string> proxy_url;  // Guarded by proxy_mu

constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Applies to each `reg` run; detection makes up to two, one after the other.
constexpr auto kRegTimeLimit = std::chrono::seconds(5);

std::string_view trim_ascii(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> proxy_from_environment() {
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* raw = std::getenv(name);
    // A value that is not UTF-8 or is blank counts as absent, so the search moves on to the next
    // name.
    if (raw == nullptr || !util::utf8::is_valid(raw)) continue;
    const std::string_view value = util::utf8::trim(raw);
    if (value.empty()) continue;
    if (value.find("://") != std::string_view::npos) return std::string(value);
    return "http://" + std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> proxy_from_server_output(std::string_view output) {
  std::istringstream lines{std::string(output)};
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.find("ProxyServer") != std::string::npos) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  std::istringstream pieces(line);
  std::vector<std::string> words;
  for (std::string w; pieces >> w;) words.push_back(w);
  std::string server;
  // The line reads "ProxyServer REG_SZ value", so words 0 and 1 are the name and type and the
  // value starts at word 2.
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (!server.empty()) server += ' ';
    server += words[i];
  }
  const std::string_view text = trim_ascii(server);
  if (text.empty()) return std::nullopt;
  if (text.find('=') == std::string_view::npos) return "http://" + std::string(text);

  std::optional<std::string> http_candidate, socks_candidate;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Capping at the size matters for the last piece: npos + 1 would wrap `start` to 0 and loop
    // forever. For "http=a;socks=b" `start` goes 0, 7, 15 and the loop ends.
    const auto end = std::min(text.find(';', start), text.size());
    const std::string_view piece = trim_ascii(text.substr(start, end - start));
    start = end + 1;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = util::ascii_lower(trim_ascii(piece.substr(0, eq)));
    const std::string_view value = trim_ascii(piece.substr(eq + 1));
    if (value.empty()) continue;
    if (key == "http" || key == "https") {
      if (!http_candidate) http_candidate = "http://" + std::string(value);
    } else if (key == "socks") {
      socks_candidate = "socks5://" + std::string(value);
    }
  }
  return http_candidate ? http_candidate : socks_candidate;
}

}  // namespace

void set_proxy_url(std::optional<std::string> url) {
  std::unique_lock lock(proxy_mu);
  proxy_url = std::move(url);
}

std::optional<std::string> current_proxy_url() {
  std::shared_lock lock(proxy_mu);
  // The copy is made before the lock is released, so a concurrent set_proxy_url cannot change it
  // midway.
  return proxy_url;
}

std::optional<client::Proxy> usable_proxy(std::string_view text) {
  auto proxy = client::parse_proxy_url(text);
  if (!proxy) return std::nullopt;
  return std::move(proxy).value();
}

client::Builder apply_proxy(client::Builder builder) {
  const auto text = current_proxy_url();
  if (!text) return builder;
  auto proxy = usable_proxy(*text);
  if (!proxy) return builder;
  // An explicit proxy turns off the environment lookup, NO_PROXY included, and parsing leaves this
  // list empty, so local hosts go direct only because it is filled here.
  proxy->no_proxy = std::string(kNoProxyHosts);
  builder.proxy(std::move(*proxy));
  return builder;
}

std::optional<std::string> query_internet_settings_value(std::string_view name) {
  auto run = util::process::run(
      {"reg", "query", std::string(kInternetSettingsKey), "/v", std::string(name)}, kRegTimeLimit);
  if (!run || run->exit_code != 0 || !util::utf8::is_valid(run->out)) return std::nullopt;
  return std::move(run->out);
}

std::optional<std::string> detect_system_proxy() {
  if (auto from_env = proxy_from_environment()) return from_env;
  const auto enable = query_internet_settings_value("ProxyEnable");
  // `reg` prints a DWORD in hex, 0x1 when enabled. This is checked first because Windows can keep
  // a ProxyServer value while the proxy is switched off.
  if (!enable || enable->find("0x1") == std::string::npos) return std::nullopt;
  const auto server = query_internet_settings_value("ProxyServer");
  if (!server) return std::nullopt;
  return proxy_from_server_output(*server);
}

void install_startup_proxy(const store::pool::Pool& pool) {
  const auto mode = store::settings::proxy_mode(pool);
  std::optional<std::string> chosen;
  switch (mode.ok() ? *mode : store::ProxyMode::Auto) {
    case store::ProxyMode::Auto:
      chosen = detect_system_proxy();
      break;
    case store::ProxyMode::Manual:
      if (auto stored = store::settings::proxy_url(pool); stored.ok()) chosen = *stored;
      break;
    case store::ProxyMode::Off:
      break;
  }
  // Runs for every mode, so Off or a failed read clears a URL set earlier.
  set_proxy_url(std::move(chosen));
}

}  // namespace http
