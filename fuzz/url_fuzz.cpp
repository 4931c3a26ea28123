// The URL parser: any input parses or fails, and a parsed URL's serialisation
// parses back to itself (links are stored in serialised form and read again);
// an address a subscription would store is one the refresh can fetch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url/feed_address.h"
#include "core/url/url.h"

namespace {
const url::Url& fixed_base() {
  static const url::Url* base = new url::Url(url::parse("https://example.com/a/b?q#f").value());
  return *base;
}

void check_stable(const url::Url& parsed) {
  const std::string href = parsed.href();
  auto again = url::parse(href);
  if (!again.ok() || again->href() != href) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = url::parse(text); parsed.ok()) check_stable(*parsed);
  if (auto joined = url::join(fixed_base(), text); joined.ok()) check_stable(*joined);
  // An address a subscription stores is an http(s) URL, stored as checked.
  if (auto address = url::feed_address::checked_address(text); address.ok()) {
    auto parsed = url::parse(*address);
    if (!parsed.ok() || (parsed->scheme() != "http" && parsed->scheme() != "https")) std::abort();
    if (url::feed_address::normalize_url(*address) != *address) std::abort();
  }
  (void)url::percent_decode(text);
  (void)url::parse_form(text);
  return 0;
}
