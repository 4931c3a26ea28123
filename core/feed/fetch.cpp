/*
 * Performs single HTTP GETs through a client handle that can be replaced while requests are
 * running. Each fetch copies the current handle under a shared lock and then works without the
 * lock, so a rebuild never waits for a transfer. Both creation and rebuild go through
 * build_client, which keeps their settings identical and picks up the proxy at that moment.
 */
#include "core/feed/fetch.h"

#include <mutex>
#include <shared_mutex>

#include "core/http/http.h"
#include "core/url/url.h"

namespace feed::fetch {
namespace {

constexpr long kTotalTimeoutMs = 20'000;
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kMaxRedirects = 10;

Result<http::client::Client> build_client() {
  http::client::Builder builder;
  builder.user_agent(std::string(kUserAgent))
      .total_timeout_ms(kTotalTimeoutMs)
      .connect_timeout_ms(kConnectTimeoutMs)
      .max_redirects(kMaxRedirects);
  return http::apply_proxy(std::move(builder)).build();
}

}  // namespace

// Held through a shared_ptr, so every copy of a SharedHttpClient sees a swap made through any
// other copy.
struct SharedHttpClient::State {
  explicit State(http::client::Client c) : client(std::move(c)) {}
  mutable std::shared_mutex mu;
  http::client::Client client;  // Guarded by mu
};

http::client::Client SharedHttpClient::current() const {
  std::shared_lock lock(state_->mu);
  return state_->client;
}

Result<SharedHttpClient> new_shared_client() {
  auto client = TRY(build_client());
  return SharedHttpClient(std::make_shared<SharedHttpClient::State>(std::move(client)));
}

Result<void> rebuild_shared_client(SharedHttpClient& shared) {
  // Built before the lock is taken: a failure returns with the old client still in place, and
  // readers are not held up by the construction.
  auto fresh = TRY(build_client());
  {
    std::unique_lock lock(shared.state_->mu);
    // Swapping rather than assigning leaves the old handle in `fresh`, which outlives the inner
    // block, so it is released only after the lock.
    std::swap(shared.state_->client, fresh);
  }
  // `fresh` now holds the old handle; requests still running keep theirs.
  return error::ok();
}

std::optional<std::string> header_text(const http::client::Headers& headers,
                                       std::string_view name) {
  const auto value = http::client::find_header(headers, name);
  if (!value || !http::client::is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

Result<FetchOutcome> fetch(const SharedHttpClient& client, std::string_view url,
                           const FetchValidators& validators, std::function<bool()> cancelled,
                           long connect_timeout_ms) {
  // One copy serves the whole request; a rebuild during the transfer affects only later calls.
  const http::client::Client handle = client.current();
  http::client::Request request;
  request.url = std::string(url);
  request.cancelled = std::move(cancelled);
  request.connect_timeout_ms = connect_timeout_ms;
  if (validators.etag) request.headers.emplace_back("If-None-Match", *validators.etag);
  if (validators.last_modified)
    request.headers.emplace_back("If-Modified-Since", *validators.last_modified);

  auto response = TRY(handle.send(request));
  // Has to precede the range check, which would otherwise turn 304 into an error. The size check
  // comes after both, so a 404 is reported as its status.
  if (response.status == 304) return NotModified{};
  if (response.status < 200 || response.status > 299)
    return Error::http_status(static_cast<std::uint16_t>(response.status));
  if (response.body_too_large)
    return Error::net("response body is larger than " +
                      std::to_string(http::client::kDefaultBodyLimit) + " bytes");

  Fetched fetched;
  auto final_url = url::parse(response.final_url);
  // Falls back to the client's own text when the address does not parse, so a successful fetch is
  // not lost over it.
  fetched.final_url = final_url ? final_url->href() : response.final_url;
  fetched.etag = header_text(response.headers, "ETag");
  fetched.last_modified = header_text(response.headers, "Last-Modified");
  fetched.content_type = header_text(response.headers, "Content-Type");
  fetched.body = std::move(response.body);
  return FetchOutcome(std::move(fetched));
}

}  // namespace feed::fetch
