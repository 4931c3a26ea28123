// The X lookups made before RSS-Bridge is deployed: the current GraphQL
// query ids from a public document (with built-in ids as the fallback) and
// an address of the X API host that accepts TCP on port 443, found through
// DNS-over-HTTPS. Nothing here fails: every failure ends in a fallback
// value. Both use fresh HTTP clients without any proxy. Every routine blocks
// its thread; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime {
class Runtime;
}

namespace companion::xlookup {

inline constexpr std::string_view kBuiltinUbsnId = "KybxDj9RrADIITXlGG8kpw";
inline constexpr std::string_view kBuiltinUserTweetsId = "jeAA-59Y9FL7FmjgBNIVPw";

struct XBridgeParams {
  std::string ubsn_id;
  std::string usertweets_id;
  std::optional<std::string> x_api_ip;
};

// Where the lookups go and how long they may take; tests point them at
// servers on 127.0.0.1.
struct LookupConfig {
  std::string query_id_url;
  // Origin of the resolver; "/dns-query" is appended.
  std::string resolver;
  std::string api_host;
  std::uint16_t probe_port = 443;
  std::chrono::milliseconds probe_deadline{4000};
  long ids_timeout_ms = 20'000;
  long resolve_timeout_ms = 10'000;
};

// The build's addresses with the deadlines above.
LookupConfig build_lookup_config();

// Both ids of the document, or both built-in ids whenever either is missing,
// not a string or empty: never a mixture.
std::pair<std::string, std::string> fetch_x_query_ids(const LookupConfig& config);

// The address texts of the resolver reply's `Answer` elements: objects whose
// `type` is the integer 1 and whose `data` is a string, in reply order.
std::vector<std::string> doh_ipv4_answers(const nlohmann::json& answer);

// The first answer that accepts a TCP connection on config.probe_port within
// config.probe_deadline, candidates tried one after another; none otherwise.
std::optional<std::string> resolve_x_api_ip(const LookupConfig& config);

// True when "{host}:{port}" resolves and accepts a connection before
// `deadline`; the connection is closed at once without sending anything.
bool probe_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds deadline);

// fetch_x_query_ids and resolve_x_api_ip at the same time, each on the
// blocking pool of `rt`, so the deployment waits for the longer of the two
// rather than their sum. Never fails: a lookup that cannot run gives its
// fallback (the built-in ids, no address). Waits for two jobs of that pool,
// so call it from elsewhere (a task worker).
XBridgeParams lookup_x_bridge_params(runtime::Runtime& rt, const LookupConfig& config);

}  // namespace companion::xlookup
