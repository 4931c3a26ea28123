/*
 * Turns account data into a logged-in session for one of four feed services and carries requests
 * over it. login() checks the address, builds the HTTP client and lets the kind decide how a token
 * is obtained; the per-service request functions then read that token or the credential from the
 * session. Replies come back through a few send helpers that differ in what they do with a refusal
 * and with the body. The token is set during login, so the service requests need a session that
 * login() returned.
 */
#include "core/account/session.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <limits>

#include "core/http/http.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/url/url.h"
#include "core/util/base64.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace account {
namespace {

// Indexed by the numeric value of Kind: kind_text casts a kind to an index and kind_named casts an
// index back. The order must match the enum, so index 2 is both Kind::Miniflux and "miniflux".
constexpr std::array<std::string_view, 5> kKindNames = {"fresh_rss", "google_reader", "miniflux",
                                                        "ttrss", "fever"};
constexpr long kRequestTimeoutMs = 30'000;

std::string unknown_variant(std::string_view name) {
  return "unknown variant `" + std::string(name) +
         "`, expected one of `fresh_rss`, `google_reader`, `miniflux`, `ttrss`, `fever`";
}

std::optional<Kind> kind_named(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return static_cast<Kind>(i);
  return std::nullopt;
}

std::string_view json_type_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull:
      return "null";
    case json::Value::Type::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Value::Type::kUnsigned:
    case json::Value::Type::kSigned:
      return "integer";
    case json::Value::Type::kFloat:
      return "floating point";
    case json::Value::Type::kString:
      return "string";
    case json::Value::Type::kArray:
      return "sequence";
    case json::Value::Type::kObject:
      return "map";
  }
  return "value";
}

std::string md5_hex(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
  return util::to_hex(std::span<const std::uint8_t>(digest.data(), size));
}

// User and password are joined by a colon before encoding, so "ann" and "pw" become "Basic
// YW5uOnB3". A receiver splits at the first colon, which is why a password may hold one and a user
// name may not.
std::string basic_auth(std::string_view user, std::string_view password) {
  const std::string pair = std::string(user) + ":" + std::string(password);
  return "Basic " + util::base64::encode(std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

Result<http::client::Response> send_checked(const Session& session,
                                            const http::client::Request& request) {
  http::client::Response response = TRY(session.client.send(request));
  // The status is tested before the size, so an oversized error page is reported by its HTTP
  // status and not as a reply over the cap.
  if (response.status < 200 || response.status > 299)
    return Error::http_status(static_cast<std::uint16_t>(response.status));
  if (response.body_too_large) return Error::net("reply larger than 32 MiB");
  return response;
}

// Posts the credentials as a form and scans the reply line by line for "Auth=". For
// "SID=x\r\nAuth=abc\r\n" the first line is passed over, the second loses its carriage return, and
// the token becomes "abc".
Result<void> login_reader(Session& session) {
  http::client::Request req = make_request("POST", endpoint(session, "accounts/ClientLogin"));
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = url::serialize_form({{"Email", session.account.username},
                                  {"Passwd", session.account.credential},
                                  {"service", "reader"}});
  const std::string body = TRY(send_for_text(session, req));
  std::string_view rest = body;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Auth=")) {
      session.token = std::string(line.substr(5));
      return error::ok();
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Error::account(std::string(kReaderAuthFailed));
}

Result<void> login_ttrss(Session& session) {
  json::Value::Object params;
  params.push_back({"op", json::Value::string("login")});
  params.push_back({"user", json::Value::string(session.account.username)});
  params.push_back({"password", json::Value::string(session.account.credential)});
  const json::Value content = TRY(ttrss::request(session, json::Value::object(std::move(params))));
  const json::Value* sid = content.find("session_id");
  // An empty id is refused because ttrss::request takes an empty token to mean that there is no
  // session yet and would leave "sid" out.
  if (sid == nullptr || !sid->is_string() || sid->as_string().empty())
    return Error::account(std::string(kTtrssAuthFailed));
  session.token = sid->as_string();
  return error::ok();
}

// Every kind makes one request here, so bad credentials surface during login and not in the middle
// of later work. Reader kinds and TT-RSS take a token from the reply, Fever computes its own, and
// Miniflux sends its credential with each request and leaves the token empty.
Result<void> login_by_kind(Session& session) {
  switch (session.account.kind) {
    case Kind::FreshRss:
    case Kind::GoogleReader:
      return login_reader(session);
    case Kind::Miniflux:
      TRY(send_request(session, miniflux::request(session, "GET", "v1/me")));
      return error::ok();
    case Kind::Ttrss:
      return login_ttrss(session);
    case Kind::Fever:
      // Set before the request below, since fever::request sends the token as "api_key". The key
      // is the MD5 of "user:password" in hex.
      session.token = md5_hex(session.account.username + ":" + session.account.credential);
      TRY(fever::request(session, {}));
      return error::ok();
  }
  return error::ok();
}

std::string_view auth_failed_text(Kind kind) {
  switch (kind) {
    case Kind::FreshRss:
    case Kind::GoogleReader:
      return kReaderAuthFailed;
    case Kind::Miniflux:
      return kMinifluxAuthFailed;
    case Kind::Ttrss:
      return kTtrssAuthFailed;
    case Kind::Fever:
      return kFeverAuthFailed;
  }
  return kReaderAuthFailed;
}

// A TT-RSS refusal by the code in its content's "error".
Error refused_request(const json::Value* content) {
  const std::string code = content != nullptr ? json_text(*content, "error") : std::string();
  if (code == "LOGIN_ERROR") return Error::account(std::string(kTtrssAuthFailed));
  if (code == "API_DISABLED") return Error::account(std::string(kTtrssApiDisabled));
  if (code == "NOT_LOGGED_IN") return Error::account("服务器上的登录已失效，请重新同步");
  if (code == "FEED_NOT_FOUND") return Error::account("服务器上没有这个订阅源");
  std::string text = "服务器拒绝了请求";
  if (!code.empty())
    text += "（服务器说明：" + std::string(util::utf8::first_scalars(code, 200)) + "）";
  return Error::account(text + "：请确认账户已启用 API 访问，且用户名和密码仍然有效");
}

}  // namespace

std::string_view kind_text(Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

bool is_reader_kind(Kind kind) { return kind == Kind::FreshRss || kind == Kind::GoogleReader; }

Result<Kind> kind_from_text(std::string_view text) {
  if (auto kind = kind_named(text)) return *kind;
  return Error::json(unknown_variant(text));
}

std::optional<std::string> kind_from_json(const json::Value& value, Kind& out) {
  if (value.is_string()) {
    if (auto kind = kind_named(value.as_string())) {
      out = *kind;
      return std::nullopt;
    }
    return unknown_variant(value.as_string());
  }
  if (value.is_object()) {
    const auto& members = value.as_object();
    if (members.size() != 1)
      return std::string("invalid value: map, expected map with a single key");
    auto kind = kind_named(members[0].key);
    if (!kind) return unknown_variant(members[0].key);
    if (!members[0].value.is_null())
      return "invalid type: " + std::string(json_type_name(members[0].value)) + ", expected unit";
    out = *kind;
    return std::nullopt;
  }
  return "invalid type: " + std::string(json_type_name(value)) + ", expected string or map";
}

std::string join_endpoint(std::string_view endpoint, std::string_view path) {
  // An empty path keeps the endpoint's trailing slash as stored. Otherwise the slashes on both
  // sides are stripped and one is put back: "host/api//" with "/v1/me" gives "host/api/v1/me".
  if (path.empty()) return std::string(endpoint);
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out(endpoint);
  out += '/';
  out += path;
  return out;
}

std::string endpoint(const Session& session, std::string_view path) {
  return join_endpoint(session.account.endpoint, path);
}

http::client::Request make_request(std::string method, std::string url) {
  http::client::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  // Account requests carry credentials or a token in their headers or body, and following a
  // redirect to another origin would hand them to that server.
  req.follow_cross_origin_redirects = false;
  return req;
}

std::string with_query(std::string url, const Pairs& pairs) {
  if (pairs.empty()) return url;
  // A query placed after "#" would belong to the fragment and not reach the server, so the
  // fragment is cut off first and put back last: "host/a?x=1#f" with n=2 gives "host/a?x=1&n=2#f".
  const auto hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  const auto q = url.find('?');
  if (q == std::string::npos) {
    url += '?';
  } else if (q + 1 != url.size() && !url.ends_with('&')) {
    url += '&';
  }
  url += url::serialize_form(pairs);
  return url + fragment;
}

Result<std::string> send_for_text(const Session& session, const http::client::Request& request) {
  http::client::Response response = TRY(send_checked(session, request));
  return util::utf8::to_valid(response.body);
}

Result<http::client::Response> send_for_reply(const Session& session,
                                              http::client::Request request) {
  // A refusal's cause is a line or a small JSON object; a longer body names none.
  request.read_body_on_error = true;
  request.error_body_limit = 64 * 1024;
  http::client::Response response = TRY(session.client.send(request));
  // A refusal whose body exceeds the 64 KiB limit is still returned, because its status is useful
  // by itself; a 2xx reply over the cap is an error, since the caller would otherwise judge an
  // incomplete body.
  const bool success = response.status >= 200 && response.status <= 299;
  if (response.body_too_large && success) return Error::net("reply larger than 32 MiB");
  return response;
}

std::string refusal_cause(const http::client::Response& reply) {
  // Counts characters, not bytes. UTF-8 takes at most 4 bytes for one, so plain text over 800
  // bytes surely exceeds the limit and is taken to name no cause, while shorter text is cut to 200
  // characters.
  constexpr std::size_t kShownChars = 200;
  const std::string body = util::utf8::to_valid(reply.body);
  std::string_view text = util::utf8::trim(body);
  if (text.starts_with('{')) {
    auto parsed = json::reader::parse(text);
    if (!parsed.ok()) return {};
    std::string cause = json_text(*parsed, "error_message");
    if (cause.empty()) cause = json_text(*parsed, "error");
    return std::string(util::utf8::first_scalars(util::utf8::trim(cause), kShownChars));
  }
  // A web page's markup names no cause.
  if (text.empty() || text.starts_with('<') || text.size() > 4 * kShownChars) return {};
  text = util::utf8::trim(text.substr(0, text.find('\n')));
  return std::string(util::utf8::first_scalars(text, kShownChars));
}

Result<void> send_for_status(const Session& session, const http::client::Request& request) {
  TRY(send_checked(session, request));
  return error::ok();
}

Result<json::Value> send_request(const Session& session, const http::client::Request& request) {
  http::client::Response response = TRY(send_checked(session, request));
  auto parsed = json::reader::parse(response.body);
  if (!parsed)
    return Error::json(std::string(kUndecodableReply) + ": " + parsed.error().text(),
                       parsed.error().json_position());
  return std::move(parsed).value();
}

std::optional<std::int64_t> json_integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // An integer can arrive in signed or unsigned form. An unsigned one above 9223372036854775807
  // gives none instead of wrapping to a negative number; a float such as 1.0 gives none too.
  if (value->type() == json::Value::Type::kSigned) return value->as_signed();
  if (value->type() == json::Value::Type::kUnsigned &&
      value->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->as_unsigned());
  return std::nullopt;
}

std::string json_text(const json::Value& value, std::string_view member) {
  const json::Value* m = value.find(member);
  if (m == nullptr) return {};
  if (m->is_string()) return m->as_string();
  if (auto i = json_integer(m)) return std::to_string(*i);
  return {};
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that does not fit: "12,13" reads 12 and leaves the
  // rest, and the end check turns that into none. Batches and request paths rely on this.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The address is checked before a client exists, so a bad one fails without network traffic. The
// session is then built with an empty token, and login_by_kind fills it in place.
Result<Session> login(AccountInput input) {
  auto parsed = url::parse(input.endpoint);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->username().empty() || !parsed->password().empty())
    return Error::account("请不要把用户名和密码写在服务器地址里，请填在各自的输入框中");
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return Error::account("服务器地址须以 http:// 或 https:// 开头");
  http::client::Builder builder;
  builder.total_timeout_ms(kRequestTimeoutMs).body_limit(kReplyLimit);
  http::client::Client client = TRY(http::apply_proxy(std::move(builder)).build());
  Session session{std::move(input), {}, std::move(client)};
  Result<void> logged = login_by_kind(session);
  // A wrong password, the web password in place of the API one and an
  // unknown user are all answered 401 or 403 by one server or another.
  if (!logged.ok() && logged.error().is_http_status() &&
      (logged.error().status() == 401 || logged.error().status() == 403))
    return Error::account(std::string(auth_failed_text(session.account.kind)));
  if (!logged.ok()) return std::move(logged).error();
  return session;
}

namespace fever {

// Sorts the parameters by name: "mark", "as" and "id" join the key in the form, the rest follow
// "api" in the URL. A page request with "items" and "since_id" 0 ends in
// "?api=&items=&since_id=0".
Result<json::Value> request(const Session& session, const Pairs& params) {
  Pairs query{{"api", ""}};
  Pairs form{{"api_key", session.token}};
  for (const auto& pair : params) {
    if (pair.first == "mark" || pair.first == "as" || pair.first == "id") {
      form.push_back(pair);
    } else {
      query.push_back(pair);
    }
  }
  http::client::Request req = make_request("POST", with_query(session.account.endpoint, query));
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = url::serialize_form(form);
  json::Value reply = TRY(send_request(session, req));
  // Fever reports a wrong key inside a 2xx reply, so "auth" is tested on each call. A missing or
  // non-integer "auth" reads as none, which differs from 1 and fails as well.
  if (!reply.is_object() || json_integer(reply.find("auth")) != 1)
    return Error::account(std::string(kFeverAuthFailed));
  return reply;
}

}  // namespace fever

namespace ttrss {

Result<json::Value> request(const Session& session, json::Value params) {
  if (!session.token.empty() && params.is_object()) {
    auto& members = params.as_object();
    std::erase_if(members, [](const json::Member& m) { return m.key == "sid"; });
    members.push_back({"sid", json::Value::string(session.token)});
  }
  http::client::Request req = make_request("POST", endpoint(session, "api/"));
  req.headers.emplace_back("Content-Type", "application/json");
  json::writer::write_value(req.body, params);
  json::Value reply = TRY(send_request(session, req));
  // TT-RSS puts a refusal into the JSON reply, so a 2xx status is not enough. A missing "status"
  // reads as none, unequal to 0, and counts as a refusal.
  if (!reply.is_object() || json_integer(reply.find("status")) != 0)
    return refused_request(reply.find("content"));
  const json::Value* content = reply.find("content");
  return content == nullptr ? json::Value() : *content;
}

}  // namespace ttrss

namespace greader {

http::client::Request request(const Session& session, std::string_view path) {
  http::client::Request req =
      make_request("GET", endpoint(session, "reader/api/0/" + std::string(path)));
  req.headers.emplace_back("Authorization", "GoogleLogin auth=" + session.token);
  return req;
}

Result<std::string> edit_token(const Session& session) {
  return send_for_text(session, request(session, "token"));
}

Result<void> post(const Session& session, std::string_view path, Pairs form, std::string& token) {
  // Remembers whether the token was fetched just now. A 401 on a token carried over from an
  // earlier write may mean that it expired and earns one retry; a 401 on a fresh one is returned
  // to the caller.
  const bool fresh = token.empty();
  if (fresh) token = TRY(edit_token(session));
  form.emplace_back("T", token);
  http::client::Request req = request(session, path);
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = url::serialize_form(form);
  Result<std::string> reply = send_for_text(session, req);
  if (!fresh && !reply.ok() && reply.error().is_http_status() && reply.error().status() == 401) {
    token = TRY(edit_token(session));
    // "T" was appended last, so back() is that entry and not one of the caller's.
    form.back().second = token;
    req.body = url::serialize_form(form);
    reply = send_for_text(session, req);
  }
  if (!reply.ok()) return std::move(reply).error();
  if (util::utf8::trim(*reply) != "OK") return Error::account("服务器没有接受这项更改");
  return error::ok();
}

Result<void> post(const Session& session, std::string_view path, Pairs form) {
  std::string token;
  return post(session, path, std::move(form), token);
}

}  // namespace greader

namespace miniflux {

http::client::Request request(const Session& session, std::string method, std::string_view path) {
  http::client::Request req = make_request(std::move(method), endpoint(session, path));
  // An empty user name marks the credential as an API key; with a user name it is that user's
  // password. login() goes through this same choice, so a mismatch shows there.
  if (!session.account.username.empty()) {
    req.headers.emplace_back("Authorization",
                             basic_auth(session.account.username, session.account.credential));
  } else {
    req.headers.emplace_back("X-Auth-Token", session.account.credential);
  }
  return req;
}

}  // namespace miniflux

}  // namespace account
