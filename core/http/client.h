// The HTTP/1.1 client every network module builds on, over libcurl. A Builder
// collects settings once; the Client it builds is a cheap handle whose copies
// share one configuration and one connection pool, and which lives until the
// last copy and the last request sent on it are gone. Only http and https
// are ever fetched, redirects included. Client handles may be copied and
// used from any thread; send() blocks the calling thread, and on a runtime
// worker it counts as a wait, so the pool starts a stand-in meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/url/url.h"

namespace http::client {

// Header lines in the order they arrived; names keep their case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The bodies read into memory are capped so a hostile peer cannot exhaust it.
inline constexpr std::size_t kDefaultBodyLimit = 50u * 1024 * 1024;

enum class ProxyKind { Http, Https, Socks4, Socks4a, Socks5, Socks5h };

// One proxy for every request scheme. `host` is as a URL serialises it
// (IPv6 in brackets); `userinfo` is "user[:password]", percent-encoded.
struct Proxy {
  ProxyKind kind = ProxyKind::Http;
  std::string host;
  std::uint16_t port = 0;
  std::string userinfo;
  // Comma-separated hosts that go direct.
  std::string no_proxy;

  // "scheme://[userinfo@]host:port" as libcurl takes it.
  std::string curl_url() const;
  bool operator==(const Proxy&) const = default;
};

// The proxy URL rule, used for the process-wide proxy, typed proxies and the
// environment: a text without a scheme (or one like "localhost:8080" whose
// first part reads as a scheme) is read with "http://" in front; SOCKS
// without a port uses 1080, http 80, https 443. Schemes http, https,
// socks4, socks4a, socks5, socks5h. Fails with Error::url (the first
// attempt's reason, or the unsupported scheme). `no_proxy` is left empty.
Result<Proxy> parse_proxy_url(std::string_view text);
// The URL that parse_proxy_url reads from `text` (the "http://" retry
// included), before its scheme is checked. Fails with Error::url.
Result<url::Url> parse_proxy_address(std::string_view text);

// Why a request could not be completed, for callers whose texts tell these
// apart.
enum class FailureKind { Other, Timeout, Connect };

struct Request {
  std::string url;
  // "GET" when empty. Any other method sends `body` (possibly empty).
  std::string method;
  std::string body;
  // Sent after the client's defaults; a header named here replaces the
  // default of the same name (Accept, User-Agent).
  Headers headers;
  // Polled on the calling thread while the transfer runs, at least every
  // 20 ms; returning true ends it with Error::net and closes its connection.
  std::function<bool()> cancelled;
  // Only a 2xx body is read unless this is set: any other final status ends
  // the transfer once its headers are in, leaving `body` empty.
  bool read_body_on_error = false;
  // When set, a 2xx body goes here piece by piece as it arrives instead of
  // into Response::body; returning false ends the transfer, and send() then
  // succeeds with `stopped_by_reader` set.
  std::function<bool(std::string_view)> on_body_piece;
  // Per-request caps on the bodies kept in memory (0: the client's limit);
  // `error_body_limit` applies to bodies of non-2xx answers.
  std::size_t body_limit = 0;
  std::size_t error_body_limit = 0;
  // A tighter bound than the client's on name lookup, connect and TLS set-up
  // together (0: the client's), for requests that may give up early.
  long connect_timeout_ms = 0;
  // Off for requests that carry credentials in custom headers or the body:
  // a redirect to another origin then fails instead of being followed, and
  // same-origin redirects are followed here rather than by libcurl.
  bool follow_cross_origin_redirects = true;
};

// What send() knows about a failed request beyond its Error.
struct FailureInfo {
  FailureKind kind = FailureKind::Other;
  // The status of the final response whose head had arrived (0: none).
  int head_status = 0;
  // The name's failure to resolve was remembered from an earlier request, and
  // the resolver was not asked.
  bool remembered = false;
};

struct Response {
  int status = 0;
  // The URL after every redirect, as libcurl reports it.
  std::string final_url;
  // The headers of the final response only: not of redirect hops, interim
  // 1xx answers or a proxy's CONNECT reply.
  Headers headers;
  std::string body;
  // Connections this request opened (0 when it reused a pooled one).
  long new_connections = 0;
  // The body went over the limit; `body` then holds nothing.
  bool body_too_large = false;
  // The body reader of the request asked to stop.
  bool stopped_by_reader = false;
};

class Client;

class Builder {
 public:
  Builder() = default;

  Builder& user_agent(std::string value);
  Builder& total_timeout_ms(long ms);
  Builder& connect_timeout_ms(long ms);
  Builder& max_redirects(long count);
  Builder& body_limit(std::size_t bytes);
  // An explicit proxy; the environment lookup is then off.
  Builder& proxy(Proxy value);
  // No proxy at all, neither explicit nor from the environment: for clients
  // of services on this machine whose requests carry credentials.
  Builder& no_proxy();

  const std::optional<Proxy>& explicit_proxy() const { return proxy_; }

  // Without an explicit proxy the environment is read here, once:
  // HTTPS_PROXY for https, HTTP_PROXY for http, ALL_PROXY for both when the
  // specific one is absent, NO_PROXY for hosts that go direct; upper case
  // before lower case; none of them when REQUEST_METHOD is set.
  // Server certificates are checked against the system's trust store, or
  // the file and directory that SSL_CERT_FILE and SSL_CERT_DIR name.
  // Fails with Error::net when libcurl cannot set up the pool.
  Result<Client> build() const;

 private:
  friend class Client;
  std::optional<std::string> user_agent_;
  long total_timeout_ms_ = 0;
  long connect_timeout_ms_ = 0;
  long max_redirects_ = 10;
  std::size_t body_limit_ = kDefaultBodyLimit;
  std::optional<Proxy> proxy_;
  bool direct_ = false;
};

// How long a host whose name did not resolve is answered from memory, without
// asking the resolver again, on requests that use no proxy.
inline constexpr long kResolveFailureMemoryMs = 30'000;

class Client {
 public:
  // Sends one request (GET unless it names a method) and follows redirects.
  // Success holds the final status whatever it is. Fails with Error::net (URL
  // not http(s) or without host, invalid header value, connection, TLS,
  // proxy, redirect limit or a refused cross-origin redirect, time limit,
  // cancellation, body read or decoding); `info`, when given, then tells
  // what kind of failure it was. A name that failed to resolve fails the same
  // way again, at once, for kResolveFailureMemoryMs.
  Result<Response> send(const Request& request, FailureInfo* info = nullptr) const;

  // The proxy used for a URL of `scheme` ("http" or "https"); for tests.
  std::optional<Proxy> proxy_for(std::string_view scheme) const;

  struct Impl;

 private:
  friend class Builder;
  Result<Response> send_one(const Request& request, bool follow, FailureInfo* info) const;
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when every byte is visible ASCII (0x20..0x7E) or a tab.
bool is_visible_ascii(std::string_view value);

// The standard reason phrase of `status`, or "<unknown status code>".
std::string_view reason_phrase(int status);

}  // namespace http::client
