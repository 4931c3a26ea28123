// The web host's page session: the one-time token printed with the secret
// URL, the session cookie it is traded for, and the checks every request and
// every command socket must pass (our own Host, the cookie, our own Origin).
// Pure; no sockets, no HTTP library. Thread-safe.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace shell::web {

inline constexpr std::string_view kCookieName = "tl_session";

class PageSession {
 public:
  // `handed` is the session of the run that restarted into this one; anything
  // but 64 lower-case hex digits starts a new session.
  explicit PageSession(std::string handed);
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // Set once the port is bound, before any request.
  void set_port(int port) { port_ = port; }
  int port() const { return port_; }

  const std::string& token() const { return token_; }
  const std::string& session() const { return session_; }

  // "127.0.0.1:{port}" or "localhost:{port}".
  bool host_allowed(std::string_view host) const;
  // Whether the Cookie header carries this session.
  bool cookie_ok(std::string_view cookie_header) const;
  // A request that may change something carries no Origin, or our own.
  bool origin_ok(std::string_view method, std::optional<std::string_view> origin,
                 std::string_view host) const;
  // The token trades for the cookie once: the printed address may linger in
  // a history list or a terminal scroll-back where others can read it.
  bool spend_token(std::string_view token);
  // The Set-Cookie value of the session.
  std::string set_cookie() const;
  // Only our own page may open the command socket: a WebSocket has no
  // same-origin rule, and the cookie goes along from any page of this host name.
  bool socket_admits(std::string_view host, std::string_view origin,
                     std::string_view cookie_header) const;

 private:
  const std::string token_;
  std::string session_;
  std::atomic<bool> token_spent_{false};
  int port_ = 0;
};

// The value of cookie `name` in a Cookie header, or empty.
std::string cookie_value(std::string_view header, std::string_view name);
// The value of query parameter `name` in `target` (undecoded), or none.
std::optional<std::string> query_param(std::string_view target, std::string_view name);
// The target without its "token" query parameter.
std::string without_token(std::string_view target);
// `text` with its %XX escapes decoded; none when one is malformed.
std::optional<std::string> percent_decoded(std::string_view text);

}  // namespace shell::web
