#include "core/url/feed_address.h"

#include <optional>

#include "core/url/url.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace url::feed_address {
namespace {

// Punctuation that sticks to an address copied out of running text.
constexpr std::string_view kTrailingPunctuation[] = {
    "\u2019", "\u201D", "\uFF01", "\uFF0C", "\uFF1B", "\uFF1F", "\u3001", "\u3002",
};

std::string_view strip_trailing_punctuation(std::string_view text) {
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const auto mark : kTrailingPunctuation) {
      if (text.ends_with(mark)) {
        text.remove_suffix(mark.size());
        stripped = true;
      }
    }
  }
  return text;
}

// Whether a resolver would look `host` up: an IP address, or a name of at
// most 253 bytes whose labels hold 1 to 63 (a final dot aside). The URL
// parser checks neither length.
bool is_resolvable_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return true;  // IPv6, checked by the parser
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    if (dot == start || dot - start > 63) return false;
    start = dot + 1;
  }
  return true;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme written at the start of `text`, lower-cased, when it has one:
// a letter, then letters, digits, "+", "-" or ".", then ":". "host:8080/x"
// (digits up to the path, query, fragment or end) names a port instead.
std::optional<std::string> written_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  std::size_t end = colon + 1;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  if (end > colon + 1 &&
      (end == text.size() || text[end] == '/' || text[end] == '?' || text[end] == '#'))
    return std::nullopt;
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

// Only a scheme at the start counts: "example.com/?u=https://x" names none.
std::string with_scheme(std::string_view text) {
  const auto scheme = written_scheme(text);
  if (scheme && text.substr(scheme->size() + 1).starts_with("//")) return std::string(text);
  return "https://" + std::string(text);
}

}  // namespace

std::string normalize_url(std::string_view text, std::string_view rsshub_host) {
  text = strip_trailing_punctuation(util::utf8::trim(text));
  if (text.starts_with("rsshub://")) {
    text.remove_prefix(9);
    return "https://" + std::string(rsshub_host) + "/" + std::string(text);
  }
  if (text.starts_with("feed://")) {
    text.remove_prefix(7);
    return "https://" + std::string(text);
  }
  if (text.starts_with("feed:")) {
    // "feed:https://host/x" and "feed:host/x" both name an https feed.
    text.remove_prefix(5);
    return with_scheme(text);
  }
  return with_scheme(text);
}

bool is_book_address(std::string_view text) {
  const std::string address = normalize_url(text);
  constexpr std::string_view kPrefix = "ebook://";
  if (address.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = address[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

Result<std::string> checked_address(std::string_view text, std::string_view rsshub_host) {
  if (text.size() > kMaxAddressBytes) return Error::url(std::string(kAddressTooLongText));
  const std::string_view typed = strip_trailing_punctuation(util::utf8::trim(text));
  if (typed.empty()) return Error::url(std::string(kEmptyText));
  if (!typed.starts_with("rsshub://") && !typed.starts_with("feed:")) {
    if (const auto scheme = written_scheme(typed)) {
      if (*scheme != "http" && *scheme != "https") return Error::url(std::string(kUnfetchableText));
      // "http:\\host\x" and "http:/x" would get "https://" in front and
      // read as the host "http".
      if (typed.substr(scheme->size() + 1, 2) != "//") return Error::url(std::string(kNoHostText));
    }
  }
  std::string address = normalize_url(text, rsshub_host);
  const auto parsed = url::parse(address);
  // "https://" alone, or an http(s) address the parser takes no host from.
  if (!parsed.ok() && written_scheme(address).value_or("").starts_with("http"))
    return Error::url(std::string(kNoHostText));
  // file:, gopher: and the like would only fail every refresh.
  if (!parsed.ok() || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    return Error::url(std::string(kUnfetchableText));
  // The URL parser reads "http:///x" as the host "x", and "//host/x" became
  // "https:////host/x": the text stored must name its host where curl looks.
  const std::size_t authority = parsed->scheme().size() + 3;
  const bool authority_written =
      address.size() > authority &&
      util::ascii_iequals(address.substr(0, authority - 3), parsed->scheme()) &&
      address.compare(authority - 3, 3, "://") == 0 && address[authority] != '/' &&
      address[authority] != '\\';
  if (!authority_written || !is_resolvable_host(parsed->hostname()))
    return Error::url(std::string(kNoHostText));
  // What the store keeps is normalize_url of this text again.
  if (normalize_url(address, rsshub_host) != address)
    return Error::url(std::string(kUnfetchableText));
  return address;
}

}  // namespace url::feed_address
