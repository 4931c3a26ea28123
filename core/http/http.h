// The process-wide proxy and how clients apply it, and detection of the
// proxy that the user's system names. The proxy store is guarded by a
// read/write lock and may be read and written from any thread; detection
// blocks on child processes and belongs on the blocking pool or the set-up
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http/client.h"

namespace store::pool {
class Pool;
}

namespace http {

// Hosts that always go direct while the process-wide proxy is applied.
inline constexpr std::string_view kNoProxyHosts = "localhost,127.0.0.1,::1";

// Replaces the process-wide proxy URL (stored unchanged; none clears it).
void set_proxy_url(std::optional<std::string> url);

// A copy of the process-wide proxy URL; none when unset.
std::optional<std::string> current_proxy_url();

// The proxy that `text` names under the proxy URL rule, or none when the
// rule rejects it. What callers should report as the proxy in effect.
std::optional<client::Proxy> usable_proxy(std::string_view text);

// `builder` with the process-wide proxy (for every scheme, with the
// no-proxy hosts above) when there is a usable one; otherwise unchanged, so
// the builder's environment lookup stays in force. Never fails.
client::Builder apply_proxy(client::Builder builder);

// The proxy the system names: the first non-blank of HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy (with "http://"
// in front when it holds no "://"), else the Windows Internet Settings read
// through `reg`. Every failure reads as none. Blocking.
std::optional<std::string> detect_system_proxy();

// The start-up form of the proxy mode rule: sets the process-wide proxy to
// the detected system proxy (mode auto, also when the mode cannot be read),
// the stored manual URL (manual; none when it cannot be read) or none (off).
// Blocking (detection runs on the calling thread); never fails.
void install_startup_proxy(const store::pool::Pool& pool);

// The whole standard output of `reg query <Internet Settings key> /v name`,
// or none when the program is absent, exits non-zero or prints non-UTF-8.
std::optional<std::string> query_internet_settings_value(std::string_view name);

}  // namespace http
