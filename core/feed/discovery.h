// Finds the feed behind a web page that a user subscribed to instead of the
// feed itself: the page's own feed links, then the site root and its links,
// then well-known feed paths, fetched one at a time until one parses as a
// feed. At most 11 requests and one deadline per discovery. Any thread; the
// probing calls block while their requests run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error/error.h"
#include "core/feed/fetch.h"
#include "core/feed/parse.h"
#include "core/url/url.h"

namespace feed::discovery {

// What the refresh allows one discovery in all.
inline constexpr std::chrono::seconds kDeadline{45};

// Texts of URLs a discovery has fetched or is about to fetch, the page first.
using TriedSet = std::unordered_set<std::string>;

// Once the tried set holds this many texts no further URL is fetched, so a
// discovery makes at most kMaxTried - 1 requests (the page is in the set).
inline constexpr std::size_t kMaxTried = 12;

// Candidates taken from one page.
inline constexpr std::size_t kMaxLinks = 12;

struct DiscoveredFeed {
  std::string url;        // the candidate as requested, without fragment
  std::string final_url;  // after redirects
  parse::ParsedFeed feed;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// Polled before every request and while it runs; true ends the discovery.
using StopCheck = std::function<bool()>;

// The feed behind the page at `page_url` whose decoded text is `page_text`.
// The page itself is never fetched again. Fails with Error::url when
// `page_url` is not an absolute URL (nothing is fetched), and with
// Error::feed_discovery when no candidate parses as a feed, when `deadline`
// passes first (the request in flight is dropped) or when `stop` says so.
Result<DiscoveredFeed> probe_site(std::string_view page_url, std::string_view page_text,
                                  const fetch::SharedHttpClient& client,
                                  std::chrono::steady_clock::duration deadline = kDeadline,
                                  StopCheck stop = {});

// The page's feed links, then its anchors whose last path segment names a
// feed ("rss", "feed.xml", ...), each in document order, resolved against
// the page's first http(s) base element or else `page_url`, http(s) only,
// without fragments, at most kMaxLinks in all. Duplicates are kept.
std::vector<url::Url> find_feed_links(std::string_view page_text, const url::Url& page_url);

// Fetches the candidates in order, skipping those already in `tried` and
// adding each before its request, until one is a feed; stops once `tried`
// holds kMaxTried texts or `stop` says so. Candidate failures are silent.
std::optional<DiscoveredFeed> probe_candidate(const std::vector<url::Url>& candidates,
                                              const fetch::SharedHttpClient& client,
                                              TriedSet& tried, const StopCheck& stop = {});

// The feed in `outcome` (fetched from `requested_url`) when its body parses
// as one, whatever its content type; none for NotModified or any other body.
std::optional<DiscoveredFeed> try_candidate(const fetch::FetchOutcome& outcome,
                                            std::string_view requested_url);

// The document a refresh goes on with, from the feed's own address or from
// discovery; `url` is the address to subscribe it under.
using FetchedFeed = DiscoveredFeed;

// One conditional fetch of `url`, falling back to discovery when it answers
// with a web page. Nothing for 304; the parsed document under `url` as given
// (parsing is tried first, whatever the content type); for a body that does
// not parse and looks like HTML, probe_site on the final address under
// `deadline` for all of it. `known` and `held_under` leave out of the feed's own
// document the entries already held (parse::parse_feed). Fails with Net or HttpStatus from
// the fetch, FeedParse for a body that is neither feed nor page, FeedDiscovery
// when discovery finds nothing in time, Url for an unparsable page address.
Result<std::optional<FetchedFeed>> fetch_or_discover(
    const fetch::SharedHttpClient& client, std::string_view url,
    const fetch::FetchValidators& validators,
    std::chrono::steady_clock::duration deadline = kDeadline, const parse::KnownGuids& known = {},
    const parse::HeldUnder& held_under = {});

// True when `content_type` (parameters allowed) is text/html or
// application/xhtml+xml, or, for any other or no type, when `text` begins
// (after byte order marks and white space) with an HTML doctype, "<html" or
// "<head", in any case.
bool looks_like_html(std::string_view text, std::optional<std::string_view> content_type);

}  // namespace feed::discovery
