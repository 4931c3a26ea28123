/*
 * Decides whether a request belongs to the local page by comparing header text with values the
 * object holds, and picks cookies and query strings apart for that purpose. The token opens the
 * session once; after that the session string, carried back as a cookie, is what gets compared.
 * Host and Origin checks build their expected text from `port_`, so the port has to be set before
 * they can match. The free functions keep no state and return copies, so their results outlive the
 * header they came from.
 */
#include "shell/web/page_session.h"

#include <openssl/crypto.h>

#include "shell/detail.h"

namespace shell::web {
namespace {

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the contents differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PageSession::PageSession(std::string handed) : token_(detail::random_hex(32)) {
  const bool kept =
      handed.size() == 64 && handed.find_first_not_of("0123456789abcdef") == std::string::npos;
  session_ = kept ? std::move(handed) : detail::random_hex(32);
}

bool PageSession::host_allowed(std::string_view host) const {
  const std::string suffix = ":" + std::to_string(port_);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool PageSession::cookie_ok(std::string_view cookie_header) const {
  return same_secret(cookie_value(cookie_header, kCookieName), session_);
}

bool PageSession::origin_ok(std::string_view method, std::optional<std::string_view> origin,
                            std::string_view host) const {
  if (method == "GET" || method == "HEAD" || !origin) return true;
  return *origin == "http://" + std::string(host);
}

bool PageSession::spend_token(std::string_view token) {
  // A wrong token leaves the right one unspent. The atomic exchange lets one of two simultaneous
  // callers win.
  if (!same_secret(token, token_)) return false;
  return !token_spent_.exchange(true);
}

std::string PageSession::set_cookie() const {
  return std::string(kCookieName) + "=" + session_ + "; HttpOnly; SameSite=Strict; Path=/";
}

bool PageSession::socket_admits(std::string_view host, std::string_view origin,
                                std::string_view cookie_header) const {
  const std::string page = ":" + std::to_string(port_);
  return host_allowed(host) &&
         (origin == "http://127.0.0.1" + page || origin == "http://localhost" + page) &&
         cookie_ok(cookie_header);
}

std::string cookie_value(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The '=' must follow directly, so a longer cookie name sharing this prefix does not match.
    // The first match wins.
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::size_t pos = q + 1;
  while (pos <= target.size()) {
    std::size_t end = target.find('&', pos);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view pair = target.substr(pos, end - pos);
    // A bare name gives an empty string, which callers can tell from an absent parameter.
    if (pair == name) return std::string();
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

std::string without_token(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  std::string kept;
  std::size_t pos = q + 1;
  while (pos <= target.size()) {
    std::size_t end = target.find('&', pos);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view pair = target.substr(pos, end - pos);
    // Empty pairs go too: "/a?token=x&&b=1" becomes "/a?b=1", and "/?token=x" becomes "/".
    if (!pair.empty() && !pair.starts_with("token=") && pair != "token") {
      kept += kept.empty() ? "" : "&";
      kept += pair;
    }
    pos = end + 1;
  }
  if (!kept.empty()) out += "?" + kept;
  return out.empty() ? "/" : out;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // "%41" gives 4 * 16 + 1 = 65, 'A'; a cut-off "%4" fails the whole text. '+' stays as it is.
    const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace shell::web
