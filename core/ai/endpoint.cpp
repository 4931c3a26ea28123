/*
 * Builds endpoint URLs from configured bases and turns failed provider calls into error texts.
 * join_endpoint and encode_path_segment serve the URL side. On the error side, http_error handles
 * a response that came back with a bad status and quotes its redacted body, while send_error
 * handles an exchange that gave no usable response.
 */
#include "core/ai/endpoint.h"

#include "core/url/url.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace ai {
namespace {

// The first `count` scalars of valid UTF-8 `text`.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) util::utf8::decode(text, pos);
  return text.substr(0, pos);
}

}  // namespace

std::string join_endpoint(std::string_view base, std::string_view endpoint) {
  const std::string_view cleaned = util::without_trailing_slashes(util::utf8::trim(base));
  auto parsed = url::parse(cleaned);
  if (!parsed) return std::string(cleaned) + "/" + std::string(endpoint);

  std::string_view path = util::without_trailing_slashes(parsed->pathname());
  for (std::string_view suffix : {"/chat/completions", "/responses", "/models", "/audio/speech"}) {
    if (path.ends_with(suffix)) {
      path.remove_suffix(suffix.size());
      break;
    }
  }
  const std::string new_path = std::string(path) + "/" + std::string(endpoint);

  // Rebuilt around the path and parsed again, which sets the path as the
  // URL's path setter does.
  const std::string href = parsed->href();
  std::string tail;
  if (parsed->query()) tail += "?" + *parsed->query();
  if (parsed->fragment()) tail += "#" + *parsed->fragment();
  const std::string prefix = href.substr(0, href.size() - tail.size() - parsed->pathname().size());
  const std::string encoded = url::percent_encode(
      new_path, parsed->has_opaque_path() ? url::EncodeSet::C0Control : url::EncodeSet::Path);
  auto rebuilt = url::parse(prefix + encoded + tail);
  if (!rebuilt) return href;
  return rebuilt->href();
}

std::string encode_path_segment(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // "%" and "/" are escaped by hand because the path set leaves them alone; for the same reason
    // the pass below does not escape the new "%" signs again. "a/b%" gives "a%2Fb%25".
    if (c == '%') {
      escaped += "%25";
    } else if (c == '/') {
      escaped += "%2F";
    } else {
      escaped += c;
    }
  }
  return url::percent_encode(escaped, url::EncodeSet::Path);
}

std::string redact(std::string_view text, std::string_view secret) {
  // An empty secret would match at every position without moving `pos`, and the loop would not
  // end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += "[redacted]";
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

Error http_error(std::string_view display_name, const http::client::Response& response,
                 std::string_view api_key) {
  // Redacting the whole body before the cut to 300 keeps a key that straddles the cut from leaving
  // its first part in the text. to_valid comes first because first_scalars needs valid UTF-8.
  const std::string body = redact(util::utf8::to_valid(response.body), api_key);
  std::string_view hint;
  switch (response.status) {
    case 401:
    case 403:
      hint = "API key 无效或权限不足";
      break;
    case 404:
      hint = "端点路径或模型名不存在，检查 base_url/model";
      break;
    case 429:
      hint = "额度耗尽或触发限流";
      break;
    default:
      // A bare server-side status tells the user nothing to do.
      if (response.status >= 500 && response.status <= 599) hint = "服务商出错，请稍后重试";
      break;
  }
  std::string text(display_name);
  text += " HTTP " + std::to_string(response.status) + " ";
  text += hint;
  text += " ";
  text += first_scalars(body, 300);
  // An empty body, or one without a hint, would leave the separators trailing.
  return Error::ai(std::string(util::utf8::trim(text)));
}

Error send_error(std::string_view display_name, const TransportFailure& failure) {
  std::string text(display_name);
  // Only Other shows the HTTP client's message; the other two kinds replace it with fixed advice.
  switch (failure.kind) {
    case http::client::FailureKind::Timeout:
      text += " 请求超时，请检查网络或换用更近的端点";
      break;
    case http::client::FailureKind::Connect:
      text += " 连接失败，请检查 base_url 与网络";
      break;
    case http::client::FailureKind::Other:
      text += " 请求失败: " + failure.message;
      break;
  }
  return Error::ai(std::move(text));
}

}  // namespace ai
