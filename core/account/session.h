// Remote reader accounts: the connection data, the logged-in session of one
// operation, and the request envelope of each of the four services (Google
// Reader API, Miniflux, Tiny Tiny RSS, Fever). A session is built by login()
// for one operation and dropped at its end; nothing is cached between
// operations. Every call blocks its thread on the network (on a runtime
// worker it counts as a wait). Credentials and tokens travel only in the
// requests made here and never appear in an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/http/client.h"
#include "core/json/value.h"

namespace account {

enum class Kind { FreshRss, GoogleReader, Miniflux, Ttrss, Fever };

// "fresh_rss", "google_reader", "miniflux", "ttrss", "fever".
std::string_view kind_text(Kind kind);
// The kind named exactly (case-sensitive, untrimmed); fails with Json
// carrying the unknown-variant text that lists the five names.
Result<Kind> kind_from_text(std::string_view text);
// The reason text of reading a kind from a JSON value (a string, or an
// object with one member whose value is null); none when it reads.
std::optional<std::string> kind_from_json(const json::Value& value, Kind& out);
bool is_reader_kind(Kind kind);

struct AccountInput {
  Kind kind = Kind::FreshRss;
  std::string name;
  std::string endpoint;
  std::string username;
  std::string credential;
};

// Each reply read from a server is capped; past it the read fails with Net.
inline constexpr std::size_t kReplyLimit = 32u * 1024 * 1024;

struct Session {
  AccountInput account;
  // Reader kinds: the ClientLogin value; ttrss: the session id; fever: the
  // API key; miniflux: empty.
  std::string token;
  http::client::Client client;
};

// Checks the endpoint (absolute URL, no credentials inside, http or https),
// builds the account client (30 s per request, the process-wide proxy,
// replies capped, no redirect to another origin) and logs in by kind. Fails
// with Url, Account, Net or HttpStatus; a login answered 401 or 403 fails
// with the kind's Account text (kReaderAuthFailed and the others below).
Result<Session> login(AccountInput input);

// What a refused login says, by kind: that it failed and what to check.
inline constexpr std::string_view kReaderAuthFailed =
    "登录失败：用户名或密码不对。Google Reader API 要填写服务器为 API 单独设置的密码（不是网页登录"
    "密码），并须在服务器的设置中启用 API 访问";
inline constexpr std::string_view kMinifluxAuthFailed =
    "登录失败：请检查 API 密钥，或用户名和密码是否正确";
inline constexpr std::string_view kTtrssAuthFailed =
    "登录失败：请检查用户名和密码，并确认服务器已为这个账户启用 API 访问";
inline constexpr std::string_view kFeverAuthFailed =
    "登录失败：请检查用户名和密码（Fever 的 API 密钥由二者算出；有的服务器要为 API "
    "单独设置密码），并确认服务器已启用 Fever API";
inline constexpr std::string_view kTtrssApiDisabled =
    "登录失败：服务器没有为这个账户启用 API 访问，请在 Tiny Tiny RSS 的偏好设置中打开“启用 API”";

// `endpoint` and `path` joined with exactly one "/" (trailing slashes of the
// endpoint and leading ones of the path dropped); the endpoint unchanged when
// `path` is empty.
std::string join_endpoint(std::string_view endpoint, std::string_view path);
std::string endpoint(const Session& session, std::string_view path);

// A request for `url` through the account client's rules.
http::client::Request make_request(std::string method, std::string url);
// `url` with `pairs` form-encoded and appended to its query.
std::string with_query(std::string url,
                       const std::vector<std::pair<std::string, std::string>>& pairs);
// Sends, requires a 2xx status (HttpStatus otherwise) and returns the body
// as text, ill-formed UTF-8 replaced. Fails with Net for transport failures
// and for a reply over the cap.
Result<std::string> send_for_text(const Session& session, const http::client::Request& request);
// Sends and returns the reply whatever its status, the body of a refusal
// kept up to 64 KiB (empty past it): fails with Net for transport failures
// and a 2xx reply over the cap only.
Result<http::client::Response> send_for_reply(const Session& session,
                                              http::client::Request request);
// The cause a refusing server wrote in its reply: a JSON object's
// "error_message" (Miniflux) or "error", else the first line of a short
// plain-text body; cut to 200 characters; empty when it gave none.
std::string refusal_cause(const http::client::Response& reply);
// Sends, requires a 2xx status and discards the body.
Result<void> send_for_status(const Session& session, const http::client::Request& request);
// Sends, requires a 2xx status and parses the body as JSON (Json when it is
// not: mostly a web page at the address where the API should be).
inline constexpr std::string_view kUndecodableReply = "服务器的回答不是 JSON";
Result<json::Value> send_request(const Session& session, const http::client::Request& request);

// A member read as text: a string unchanged, an integer in decimal, anything
// else (or a value that is not an object) empty.
std::string json_text(const json::Value& value, std::string_view member);
// The value as a signed 64-bit integer when it is a JSON integer in range.
std::optional<std::int64_t> json_integer(const json::Value* value);
// `text` read as a signed 64-bit decimal integer: an optional sign, then
// digits only.
std::optional<std::int64_t> parse_signed(std::string_view text);

using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace fever {
// POSTs to the endpoint as stored: "api" and the query keys on the URL, the
// "api_key" and the body keys ("mark", "as", "id") in the form. Returns the
// whole reply; fails with Account unless its "auth" is the integer 1.
Result<json::Value> request(const Session& session, const Pairs& params);
}  // namespace fever

namespace ttrss {
// POSTs `params` (an object; "sid" set when the session has a token) as JSON
// to "api/". Returns the reply's "content" (null when absent); fails with
// Account unless "status" is the integer 0, its text naming the server's
// "error" (a refused login says what to check).
Result<json::Value> request(const Session& session, json::Value params);
}  // namespace ttrss

namespace greader {
// A GET of "reader/api/0/{path}" with the session's authorization.
http::client::Request request(const Session& session, std::string_view path);
// The edit token that writes carry as "T". Fails with Net or HttpStatus.
Result<std::string> edit_token(const Session& session);
// A write: POSTs `form` with "T" = `token`, fetching a token first when
// `token` is empty, and a new one and a second try when the server answers
// 401 (tokens expire); `token` keeps the one in use, so the writes of one
// operation share it. Fails with Account unless the reply, trimmed, is "OK";
// with HttpStatus or Net otherwise.
Result<void> post(const Session& session, std::string_view path, Pairs form, std::string& token);
// A write with a token of its own.
Result<void> post(const Session& session, std::string_view path, Pairs form);
}  // namespace greader

namespace miniflux {
// `method` on the joined path with Basic authorization when the account has
// a user name, else the "X-Auth-Token" header.
http::client::Request request(const Session& session, std::string method, std::string_view path);
}  // namespace miniflux

}  // namespace account
