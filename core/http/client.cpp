#include "core/http/client.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/runtime/runtime.h"
#include "core/url/url.h"
#include "core/util/util.h"

namespace http::client {
namespace {

constexpr std::string_view kSchemes = "http,https";

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header value that would break the request line structure.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  return true;
}

void ensure_global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_upper_then_lower(const char* upper, const char* lower) {
  if (auto v = env_text(upper)) return v;
  return env_text(lower);
}

long curl_proxy_type(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::Http:
      return CURLPROXY_HTTP;
    case ProxyKind::Https:
      return CURLPROXY_HTTPS;
    case ProxyKind::Socks4:
      return CURLPROXY_SOCKS4;
    case ProxyKind::Socks4a:
      return CURLPROXY_SOCKS4A;
    case ProxyKind::Socks5:
      return CURLPROXY_SOCKS5;
    case ProxyKind::Socks5h:
      return CURLPROXY_SOCKS5_HOSTNAME;
  }
  return CURLPROXY_HTTP;
}

struct Transfer {
  const Request* request = nullptr;
  std::size_t body_limit = 0;
  std::size_t error_body_limit = 0;
  Response response;
  int current_status = 0;
  bool stopped_early = false;
  bool cancelled = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins: a redirect hop, an interim answer or a proxy's
    // CONNECT reply came before; only the last one's headers count.
    t->response.headers.clear();
    const auto space = line.find(' ');
    t->current_status = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const bool success = t->current_status >= 200 && t->current_status <= 299;
  if (!success && !t->request->read_body_on_error) {
    t->stopped_early = true;
    return 0;
  }
  if (success && t->request->on_body_piece) {
    if (t->request->on_body_piece(std::string_view(data, n))) return n;
    t->response.stopped_by_reader = true;
    t->stopped_early = true;
    return 0;
  }
  const std::size_t limit = success ? t->body_limit : t->error_body_limit;
  if (t->response.body.size() + n > limit) {
    t->response.body_too_large = true;
    t->response.body.clear();
    t->response.body.shrink_to_fit();
    t->stopped_early = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How long a transfer waits on its sockets before it asks the caller's
// cancel check again: the bound on how late a cancel takes effect.
constexpr int kCancelPollMs = 20;
// A transfer still running after this long counts as a wait on a runtime
// worker. Quick answers (a 304 from a near host) then never start a stand-in
// worker, which costs more than the whole request.
constexpr auto kWaitGrace = std::chrono::milliseconds(2);
// Idle connections each multi handle keeps for the next transfer that borrows it.
constexpr long kKeptConnectionsPerMulti = 2;

// Runs the transfer on `h` on this thread until it ends or `t`'s cancel
// check, asked between waits, says stop (then `t.cancelled` is set).
Result<CURLcode> perform(CURLM* multi, CURL* h, Transfer& t) {
  if (const CURLMcode code = curl_multi_add_handle(multi, h); code != CURLM_OK)
    return Error::net(curl_multi_strerror(code));
  const auto& cancelled = t.request->cancelled;
  // Without a cancel check, libcurl's own timers bound each wait.
  const int wait_ms = cancelled ? kCancelPollMs : 1000;
  // The calling runtime worker gets a stand-in while this one waits on the
  // network, so stalled transfers never starve other tasks.
  std::optional<runtime::BlockingRegion> waiting;
  const auto grace_ends = std::chrono::steady_clock::now() + kWaitGrace;
  CURLMcode failure = CURLM_OK;
  std::optional<CURLcode> done;
  while (!done) {
    int running = 0;
    if (failure = curl_multi_perform(multi, &running); failure != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) done = msg->data.result;
    }
    if (done) break;
    if (cancelled && cancelled()) {
      t.cancelled = true;
      break;
    }
    if (!waiting && std::chrono::steady_clock::now() >= grace_ends) waiting.emplace();
    const int wait = waiting ? wait_ms : 1;
    if (failure = curl_multi_poll(multi, nullptr, 0, wait, nullptr); failure != CURLM_OK) break;
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, h);
  if (failure != CURLM_OK) return Error::net(curl_multi_strerror(failure));
  return done.value_or(CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace

struct Client::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    idle_multis.clear();  // their connections close before the share they name goes
    if (share != nullptr) curl_share_cleanup(share);
  }

  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  // A multi handle, with the connections it keeps, lent to one transfer at a time. libcurl does
  // not support one connection cache used by several threads at once (a shared one crashed a
  // refresh pass), so each transfer borrows a whole handle, and connections still pass between
  // threads and between copies of the client.
  class LentMulti {
   public:
    LentMulti(const Impl& owner, std::unique_ptr<CURLM, MultiDeleter> multi)
        : owner_(owner), multi_(std::move(multi)) {}
    LentMulti(const LentMulti&) = delete;
    LentMulti& operator=(const LentMulti&) = delete;
    ~LentMulti() {
      if (!multi_) return;
      std::lock_guard lock(owner_.multis_mu);
      owner_.idle_multis.push_back(std::move(multi_));
    }
    CURLM* get() const { return multi_.get(); }

   private:
    const Impl& owner_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
  };
  LentMulti lend_multi() const {
    {
      std::lock_guard lock(multis_mu);
      if (!idle_multis.empty()) {
        std::unique_ptr<CURLM, MultiDeleter> multi = std::move(idle_multis.back());
        idle_multis.pop_back();
        return LentMulti(*this, std::move(multi));
      }
    }
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    // There are as many handles as transfers ever ran at once (the media fetches' seats among
    // them): each keeping a couple of connections bounds the idle sockets.
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kKeptConnectionsPerMulti);
    return LentMulti(*this, std::move(multi));
  }

  // Constant after construction
  std::optional<std::string> user_agent;
  long total_timeout_ms = 0;
  long connect_timeout_ms = 0;
  long max_redirects = 10;
  std::size_t body_limit = kDefaultBodyLimit;
  std::optional<Proxy> https_proxy;  // for https URLs
  std::optional<Proxy> http_proxy;   // for http URLs
  // The trust store named by OpenSSL's own variables, when they are set.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  CURLSH* share = nullptr;

  // libcurl calls back into these for the shared DNS cache and TLS sessions;
  // one mutex per kind of shared data.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  mutable std::mutex multis_mu;
  // Guarded by multis_mu: the multi handles no transfer holds now.
  mutable std::vector<std::unique_ptr<CURLM, MultiDeleter>> idle_multis;

  // libcurl caches answers but not failures: a dead host would cost a
  // resolver round (seconds when an answer is lost) on each of its requests.
  mutable std::mutex unresolved_mu;
  // Guarded by unresolved_mu: host -> when the memory of its failure ends.
  mutable std::unordered_map<std::string, std::chrono::steady_clock::time_point> unresolved;

  bool is_known_unresolvable(const std::string& host) const {
    std::lock_guard lock(unresolved_mu);
    const auto it = unresolved.find(host);
    if (it == unresolved.end()) return false;
    if (std::chrono::steady_clock::now() < it->second) return true;
    unresolved.erase(it);
    return false;
  }
  void remember_unresolvable(const std::string& host) const {
    std::lock_guard lock(unresolved_mu);
    const auto now = std::chrono::steady_clock::now();
    // Dead hosts come and go; dropping the expired ones keeps the map small.
    std::erase_if(unresolved, [now](const auto& entry) { return entry.second <= now; });
    unresolved[host] = now + std::chrono::milliseconds(kResolveFailureMemoryMs);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<const Client::Impl*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<const Client::Impl*>(user)->locks[data].unlock();
}

}  // namespace

Result<url::Url> parse_proxy_address(std::string_view text) {
  auto parsed = url::parse(text);
  // "127.0.0.1:7897" has no scheme; "localhost:8080" reads as scheme
  // "localhost" without a host. Both mean an http proxy.
  if ((!parsed && parsed.error().is(error::Reason::NoBase)) ||
      (parsed && (!parsed->has_host() || parsed->hostname().empty()))) {
    auto again = url::parse("http://" + std::string(text));
    if (!again) return parsed ? std::move(again).error() : std::move(parsed).error();
    parsed = std::move(again);
  }
  if (!parsed) return std::move(parsed).error();
  if (!parsed->has_host() || parsed->hostname().empty()) return Error::url("empty host");
  return parsed;
}

Result<Proxy> parse_proxy_url(std::string_view text) {
  auto parsed = parse_proxy_address(text);
  if (!parsed) return std::move(parsed).error();

  Proxy proxy;
  const std::string& scheme = parsed->scheme();
  std::uint16_t default_port = 1080;
  if (scheme == "http") {
    proxy.kind = ProxyKind::Http;
    default_port = 80;
  } else if (scheme == "https") {
    proxy.kind = ProxyKind::Https;
    default_port = 443;
  } else if (scheme == "socks4") {
    proxy.kind = ProxyKind::Socks4;
  } else if (scheme == "socks4a") {
    proxy.kind = ProxyKind::Socks4a;
  } else if (scheme == "socks5") {
    proxy.kind = ProxyKind::Socks5;
  } else if (scheme == "socks5h") {
    proxy.kind = ProxyKind::Socks5h;
  } else {
    return Error::url("unsupported proxy scheme: " + scheme);
  }
  proxy.host = std::string(parsed->hostname());
  proxy.port = parsed->port().value_or(default_port);
  if (!parsed->username().empty()) {
    proxy.userinfo = parsed->username();
    if (!parsed->password().empty()) proxy.userinfo += ":" + parsed->password();
  }
  return proxy;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (util::ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

std::string Proxy::curl_url() const {
  std::string_view scheme = "http";
  switch (kind) {
    case ProxyKind::Http:
      scheme = "http";
      break;
    case ProxyKind::Https:
      scheme = "https";
      break;
    case ProxyKind::Socks4:
      scheme = "socks4";
      break;
    case ProxyKind::Socks4a:
      scheme = "socks4a";
      break;
    case ProxyKind::Socks5:
      scheme = "socks5";
      break;
    case ProxyKind::Socks5h:
      scheme = "socks5h";
      break;
  }
  std::string out(scheme);
  out += "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host + ":" + std::to_string(port);
  return out;
}

Builder& Builder::user_agent(std::string value) {
  user_agent_ = std::move(value);
  return *this;
}
Builder& Builder::total_timeout_ms(long ms) {
  total_timeout_ms_ = ms;
  return *this;
}
Builder& Builder::connect_timeout_ms(long ms) {
  connect_timeout_ms_ = ms;
  return *this;
}
Builder& Builder::max_redirects(long count) {
  max_redirects_ = count;
  return *this;
}
Builder& Builder::body_limit(std::size_t bytes) {
  body_limit_ = bytes;
  return *this;
}
Builder& Builder::proxy(Proxy value) {
  proxy_ = std::move(value);
  return *this;
}
Builder& Builder::no_proxy() {
  direct_ = true;
  proxy_.reset();
  return *this;
}

Result<Client> Builder::build() const {
  ensure_global_init();
  auto impl = std::make_shared<Client::Impl>();
  impl->user_agent = user_agent_;
  impl->total_timeout_ms = total_timeout_ms_;
  impl->connect_timeout_ms = connect_timeout_ms_;
  impl->max_redirects = max_redirects_;
  impl->body_limit = body_limit_;
  // libcurl fixes its CA bundle at build time and so overrides OpenSSL's
  // SSL_CERT_FILE and SSL_CERT_DIR; the system's own setting goes first.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    impl->ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    impl->ca_dir = dir;
  if (direct_) {
    // Both stay empty, which also keeps libcurl from reading the environment.
  } else if (proxy_) {
    impl->https_proxy = proxy_;
    impl->http_proxy = proxy_;
  } else if (std::getenv("REQUEST_METHOD") == nullptr) {
    // Computed here rather than by libcurl, which would read other variables
    // and read them at every request.
    const auto all = env_upper_then_lower("ALL_PROXY", "all_proxy");
    const auto no_proxy = env_upper_then_lower("NO_PROXY", "no_proxy").value_or("");
    const auto https = env_upper_then_lower("HTTPS_PROXY", "https_proxy");
    const auto http = env_upper_then_lower("HTTP_PROXY", "http_proxy");
    const auto from_env = [&](const std::optional<std::string>& text) -> std::optional<Proxy> {
      if (!text) return std::nullopt;
      auto proxy = parse_proxy_url(*text);
      if (!proxy) return std::nullopt;
      proxy->no_proxy = no_proxy;
      return std::move(proxy).value();
    };
    impl->https_proxy = from_env(https ? https : all);
    impl->http_proxy = from_env(http ? http : all);
  }

  impl->share = curl_share_init();
  if (impl->share == nullptr) return Error::net("could not create the connection pool");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  for (const auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const CURLSHcode code = curl_share_setopt(impl->share, CURLSHOPT_SHARE, data);
        code != CURLSHE_OK)
      return Error::net(curl_share_strerror(code));
  }
  return Client(std::move(impl));
}

std::optional<Proxy> Client::proxy_for(std::string_view scheme) const {
  return scheme == "https" ? impl_->https_proxy : impl_->http_proxy;
}

namespace {

FailureKind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return FailureKind::Connect;
    default:
      return FailureKind::Other;
  }
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port() == b.port();
}

}  // namespace

Result<Response> Client::send(const Request& request, FailureInfo* info) const {
  FailureInfo scratch;
  if (info == nullptr) info = &scratch;
  if (request.follow_cross_origin_redirects) return send_one(request, true, info);
  Request hop = request;
  for (long redirects = 0;; ++redirects) {
    Response response = TRY(send_one(hop, false, info));
    const auto location = find_header(response.headers, "Location");
    if (!is_redirect(response.status) || !location) return response;
    if (redirects >= impl_->max_redirects) return Error::net("too many redirects");
    auto from = url::parse(hop.url);
    if (!from) return Error::net(from.error().text());
    auto to = url::join(*from, *location);
    if (!to) return Error::net("redirect to an invalid URL: " + to.error().text());
    if (!same_origin(*from, *to))
      return Error::net("redirect to another host refused: " + to->origin());
    hop.url = to->href_without_fragment();
    // As browsers and libcurl do: a POST answered with 301/302/303 turns into a GET.
    const bool to_get = response.status == 303 ? hop.method != "HEAD"
                                               : (response.status <= 302 && hop.method == "POST");
    if (to_get) {
      hop.method.clear();
      hop.body.clear();
    }
  }
}

namespace {

// libcurl's name of the code, then its detail. Newer versions end the detail
// with the name itself ("Failed to connect … : Couldn't connect to server"),
// and then the detail alone says it once.
std::string failure_text(CURLcode code, const char* detail_buffer) {
  const std::string_view name = curl_easy_strerror(code);
  std::string_view detail = detail_buffer;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' '))
    detail.remove_suffix(1);
  if (detail.empty()) return std::string(name);
  if (detail.find(name) != std::string_view::npos) return std::string(detail);
  return std::string(name) + ": " + std::string(detail);
}

}  // namespace

Result<Response> Client::send_one(const Request& request, bool follow, FailureInfo* info) const {
  *info = {};
  auto parsed = url::parse(request.url);
  if (!parsed) return Error::net(parsed.error().text());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return Error::net("URL scheme is not allowed: " + parsed->scheme());
  if (!parsed->has_host() || parsed->hostname().empty()) return Error::net("URL without host");
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return Error::net("invalid header name: " + name);
    if (!is_valid_header_value(value)) return Error::net("invalid header value for " + name);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error::net("could not create a transfer");
  CURL* h = easy.get();
  Transfer transfer;
  transfer.request = &request;
  transfer.body_limit = request.body_limit > 0 ? request.body_limit : impl_->body_limit;
  transfer.error_body_limit =
      request.error_body_limit > 0 ? request.error_body_limit : impl_->body_limit;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  const std::string target = parsed->href_without_fragment();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Ending a transfer while its name is being looked up otherwise waits for
  // the resolver thread, which sits out a lost answer for seconds.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kSchemes.data());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kSchemes.data());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  const bool sends_body = !request.method.empty() && request.method != "GET";
  if (sends_body) {
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, impl_->max_redirects);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip,br");
  if (impl_->ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file->c_str());
  if (impl_->ca_dir) curl_easy_setopt(h, CURLOPT_CAPATH, impl_->ca_dir->c_str());
  if (impl_->total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, impl_->total_timeout_ms);
  long connect_timeout_ms = impl_->connect_timeout_ms;
  if (request.connect_timeout_ms > 0 &&
      (connect_timeout_ms <= 0 || request.connect_timeout_ms < connect_timeout_ms))
    connect_timeout_ms = request.connect_timeout_ms;
  if (connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  if (impl_->user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, impl_->user_agent->c_str());

  // An empty proxy text keeps libcurl from reading the environment itself.
  const auto& proxy = parsed->scheme() == "https" ? impl_->https_proxy : impl_->http_proxy;
  const std::string proxy_url = proxy ? proxy->curl_url() : std::string();
  const std::string host(parsed->hostname());
  if (!proxy && impl_->is_known_unresolvable(host)) {
    info->kind = FailureKind::Connect;
    info->remembered = true;
    return Error::net(std::string(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)) +
                      ": Could not resolve host: " + host);
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  if (proxy) {
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, curl_proxy_type(proxy->kind));
    curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(proxy->port));
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy->no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy->kind == ProxyKind::Http || proxy->kind == ProxyKind::Https)
      curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, parsed->scheme() == "https" ? 1L : 0L);
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header whose value is empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return Error::net("out of memory building headers");
    (void)header_list.release();
    header_list.reset(next);
  }
  if (sends_body) {
    // No "Expect: 100-continue" round trip before the body.
    curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
    if (next == nullptr) return Error::net("out of memory building headers");
    (void)header_list.release();
    header_list.reset(next);
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  // Lent after the easy handle exists: it goes back before the handle is cleaned up.
  const Impl::LentMulti multi = impl_->lend_multi();
  if (multi.get() == nullptr) return Error::net("could not create a transfer");
  const CURLcode code = TRY(perform(multi.get(), h, transfer));
  info->head_status = transfer.current_status;
  if (transfer.cancelled) return Error::net("request cancelled");
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped_early)) {
    info->kind = failure_kind(code);
    if (code == CURLE_COULDNT_RESOLVE_HOST && !proxy) impl_->remember_unresolvable(host);
    return Error::net(failure_text(code, error_buffer));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  transfer.response.final_url = effective != nullptr ? effective : target;
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  transfer.response.new_connections = connects;
  return std::move(transfer.response);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace http::client
