#include "core/url/feed_address.h"

#include "core/util/utf8.h"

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

std::string with_scheme(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return std::string(text);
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

}  // namespace url::feed_address
