// Feed documents and web pages over the application-wide HTTP client: the
// shared client that a proxy change swaps, the conditional fetch, the
// response-header reader, and normalize_url, which turns what a user typed,
// pasted or imported into the feed address that is stored. Everything here
// may be called from any thread; fetch() blocks until the transfer ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/error.h"
#include "core/http/client.h"
#include "core/url/feed_address.h"

namespace feed::fetch {

// The program's user agent on every feed, page and icon request.
inline constexpr std::string_view kUserAgent = "Velthorn/0.2.4";

// The one client for feeds, pages, icons and discovery. Copies share one
// lock and so always see the same current client; a rebuild swaps the
// client while requests in flight finish on the one they started with.
class SharedHttpClient {
 public:
  // A copy of the current client handle, taken under the read lock.
  http::client::Client current() const;

 private:
  friend Result<SharedHttpClient> new_shared_client();
  friend Result<void> rebuild_shared_client(SharedHttpClient& shared);
  struct State;
  explicit SharedHttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Builds the shared client: the user agent above, 20 s per request, 10 s to
// connect, at most 10 redirects, gzip and brotli, the process-wide proxy as
// it is now. Fails with Error::net when the client cannot be built.
Result<SharedHttpClient> new_shared_client();

// Builds a client with the same settings and the proxy current now, then
// swaps it in. Fails with Error::net and leaves `shared` untouched.
Result<void> rebuild_shared_client(SharedHttpClient& shared);

struct FetchValidators {
  std::optional<std::string> etag;           // sent as If-None-Match
  std::optional<std::string> last_modified;  // sent as If-Modified-Since
};

struct NotModified {
  bool operator==(const NotModified&) const = default;
};

struct Fetched {
  std::string final_url;  // after redirects, in the URL parser's serialisation
  std::string body;       // decoded from gzip or brotli; may be empty
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> content_type;  // parameters left in place
};

using FetchOutcome = std::variant<NotModified, Fetched>;

// One GET of `url` (used exactly as given) with the validators as
// conditional headers. 304 gives NotModified, 2xx gives Fetched; bodies of
// other statuses are not read. Fails with Error::http_status for any other
// status, Error::net for a URL that is not absolute or has no host (no
// traffic then), an invalid validator, a transport failure, a body over
// http::client::kDefaultBodyLimit, or `cancelled` returning true. A
// `connect_timeout_ms` above 0 tightens the client's bound on name lookup and
// connect for this request.
Result<FetchOutcome> fetch(const SharedHttpClient& client, std::string_view url,
                           const FetchValidators& validators, std::function<bool()> cancelled = {},
                           long connect_timeout_ms = 0);

// The first value of header `name` (any case) when it is all visible ASCII
// or tabs; none when absent or holding any other byte.
std::optional<std::string> header_text(const http::client::Headers& headers, std::string_view name);

// Kept in core/url so the feeds store can normalise without this module.
using url::feed_address::kDefaultRsshubHost;
using url::feed_address::normalize_url;

}  // namespace feed::fetch
