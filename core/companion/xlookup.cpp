/*
 * Runs two independent lookups, one for a pair of query ids and one for a reachable address, and
 * merges them into one parameter set. Both go through fetch_text and parse, which reduce HTTP and
 * JSON failures to an empty optional. The id path then reads the document with query_id and falls
 * back to builtin_ids; the address path filters the resolver's records and tries each with
 * probe_tcp. lookup_x_bridge_params runs the two as blocking jobs that share no mutable state.
 */
#include "core/companion/xlookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/companion/x_build_settings.h"
#include "core/http/client.h"
#include "core/runtime/runtime.h"
#include "core/util/utf8.h"

namespace companion::xlookup {
namespace {

namespace client = http::client;

std::pair<std::string, std::string> builtin_ids() {
  return {std::string(kBuiltinUbsnId), std::string(kBuiltinUserTweetsId)};
}

// The whole body, whatever the status; none when the request failed.
std::optional<std::string> fetch_text(const client::Request& request, long timeout_ms) {
  auto built = client::Builder().total_timeout_ms(timeout_ms).no_proxy().build();
  if (!built.ok()) return std::nullopt;
  auto reply = built->send(request);
  if (!reply.ok()) return std::nullopt;
  return util::utf8::to_valid(reply->body);
}

// The false argument makes the library return a discarded value on bad JSON instead of throwing.
// An HTML error page, which fetch_text passes on whatever its status, therefore ends as nullopt
// here.
std::optional<nlohmann::json> parse(const std::string& text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Walks graphql, then the operation, then queryId, checking the kind at each step because get
// would throw on a non-string. An empty id is returned as found; fetch_x_query_ids rejects it.
std::optional<std::string> query_id(const nlohmann::json& doc, const char* operation) {
  if (!doc.is_object()) return std::nullopt;
  auto graphql = doc.find("graphql");
  if (graphql == doc.end() || !graphql->is_object()) return std::nullopt;
  auto op = graphql->find(operation);
  if (op == graphql->end() || !op->is_object()) return std::nullopt;
  auto id = op->find("queryId");
  if (id == op->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Owns one socket and closes it when the scope ends, so each way out of a probe_tcp iteration
// releases it. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

LookupConfig build_lookup_config() {
  LookupConfig config;
  config.query_id_url = x_build_settings::kQueryIdUrl;
  config.resolver = x_build_settings::kDohResolver;
  config.api_host = x_build_settings::kApiHost;
  return config;
}

std::pair<std::string, std::string> fetch_x_query_ids(const LookupConfig& config) {
  client::Request request;
  request.url = config.query_id_url;
  request.read_body_on_error = true;
  auto text = fetch_text(request, config.ids_timeout_ms);
  if (!text) return builtin_ids();
  auto doc = parse(*text);
  if (!doc) return builtin_ids();
  auto ubsn = query_id(*doc, "UserByScreenName");
  auto tweets = query_id(*doc, "UserTweets");
  if (!ubsn || !tweets || ubsn->empty() || tweets->empty()) return builtin_ids();
  return {std::move(*ubsn), std::move(*tweets)};
}

std::vector<std::string> doh_ipv4_answers(const nlohmann::json& answer) {
  std::vector<std::string> addresses;
  if (!answer.is_array()) return addresses;
  for (const auto& record : answer) {
    if (!record.is_object()) continue;
    auto type = record.find("type");
    // Only a JSON integer 1: "1" and 1.0 are other records.
    if (type == record.end() || !type->is_number_integer() || type->get<std::int64_t>() != 1)
      continue;
    auto data = record.find("data");
    if (data == record.end() || !data->is_string()) continue;
    addresses.push_back(data->get<std::string>());
  }
  return addresses;
}

bool probe_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds deadline) {
  // One fixed end point for all addresses of the host: with 4000 ms, if the first is refused after
  // 1500 ms, the next poll gets about 2500 ms.
  const auto until = std::chrono::steady_clock::now() + deadline;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  // Takes ownership only after success, since a failed getaddrinfo leaves no list to free.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.get() < 0) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so a spent deadline has to stop here.
    if (left.count() <= 0) return false;
    pollfd pfd{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return false;  // the deadline passed
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has ended; SO_ERROR tells how. A refused connection is
    // writable too, and the loop then goes on to the next address.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return true;
  }
  return false;
}

std::optional<std::string> resolve_x_api_ip(const LookupConfig& config) {
  client::Request request;
  request.url = config.resolver + "/dns-query?name=" + config.api_host + "&type=A";
  request.headers = {{"accept", "application/dns-json"}};
  request.read_body_on_error = true;
  auto text = fetch_text(request, config.resolve_timeout_ms);
  if (!text) return std::nullopt;
  auto reply = parse(*text);
  if (!reply || !reply->is_object()) return std::nullopt;
  auto answer = reply->find("Answer");
  if (answer == reply->end() || !answer->is_array()) return std::nullopt;
  // Reply order decides, not speed. Each candidate gets its own probe_deadline, so three silent
  // ones at 4000 ms take about 12 s.
  for (const std::string& address : doh_ipv4_answers(*answer)) {
    if (probe_tcp(address, config.probe_port, config.probe_deadline)) return address;
  }
  return std::nullopt;
}

XBridgeParams lookup_x_bridge_params(runtime::Runtime& rt, const LookupConfig& config) {
  XBridgeParams params;
  // Set first, so that every failure below leaves usable ids in place.
  std::tie(params.ubsn_id, params.usertweets_id) = builtin_ids();
  // Both are started before either is waited for: the document may take its
  // whole 20 s, and the probes up to 4 s per candidate.
  std::optional<runtime::Job<std::optional<std::string>>> resolving;
  std::optional<runtime::Job<std::pair<std::string, std::string>>> fetching;
  try {
    // The job captures a copy of config, so it does not depend on the caller's object staying
    // alive.
    resolving.emplace(rt.spawn_blocking([config] { return resolve_x_api_ip(config); }));
    fetching.emplace(rt.spawn_blocking([config] { return fetch_x_query_ids(config); }));
  } catch (...) {
  }
  // Each wait has its own try block, so an exception from one job does not lose the other's
  // result.
  try {
    if (fetching) std::tie(params.ubsn_id, params.usertweets_id) = fetching->get();
  } catch (...) {
  }
  try {
    if (resolving) params.x_api_ip = resolving->get();
  } catch (...) {
  }
  return params;
}

}  // namespace companion::xlookup
