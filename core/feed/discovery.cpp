/*
 * Fetches a subscription address and, when the answer is a web page, searches for the feed behind
 * it. fetch_or_discover parses the body first and hands it to probe_site only if that fails and
 * the text looks like HTML. probe_site then works in stages, from the page's links to the site
 * root and last to guessed paths, ending at the first body that parses. The stages share one set
 * of tried addresses and one stop check, so the request limit and the deadline cover the discovery
 * as a whole. Failures of single candidates are swallowed, and probe_site reports one error at the
 * end.
 */
#include "core/feed/discovery.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <variant>

#include "core/feed/clean.h"
#include "core/html/dom.h"
#include "core/html/selector.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::discovery {
namespace {

using Clock = std::chrono::steady_clock;

// Kept in lower case because is_feed_link lowers the type before an exact comparison. A match only
// makes a link a candidate; parsing the body decides.
constexpr std::array<std::string_view, 5> kFeedLinkTypes = {
    "application/rss+xml", "application/atom+xml", "application/rdf+xml", "application/json",
    "application/feed+json"};

constexpr std::array<std::string_view, 8> kFeedPathNames = {
    "rss", "feed", "atom", "rss.xml", "rss.php", "feed.xml", "atom.xml", "feed.json"};

// Listed in the order they are probed. Without a leading slash they resolve below the directory of
// the base, not at the host's root.
constexpr std::array<std::string_view, 6> kWellKnownPaths = {"feed.xml", "rss.xml",   "atom.xml",
                                                             "feed/",    "feed.json", "rss"};

// The selector is never deleted, so the reference stays valid for the life of the process. Callers
// keep it in a function-local static, which compiles the pattern once even when threads race.
const html::selector::Selector& compiled(const char* text) {
  auto selector = html::selector::Selector::compile(text);
  if (!selector.ok()) std::abort();  // a fixed pattern: a programming error
  return *new html::selector::Selector(std::move(selector).value());
}

const html::selector::Selector& base_selector() {
  static const html::selector::Selector& selector = compiled("base[href]");
  return selector;
}

const html::selector::Selector& link_selector() {
  static const html::selector::Selector& selector = compiled("link[href], a[href]");
  return selector;
}

using util::ascii_lower;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

bool is_http(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

// The media type of a Content-Type value: before any ";", trimmed.
std::string_view media_type(std::string_view content_type) {
  return util::utf8::trim(content_type.substr(0, content_type.find(';')));
}

// Compares whole tokens, since rel is a space-separated list: "alternate home" matches,
// "alternates" does not.
bool has_alternate_token(std::string_view rel) {
  std::size_t pos = 0;
  while (pos < rel.size()) {
    while (pos < rel.size() && is_ascii_space(rel[pos])) ++pos;
    std::size_t end = pos;
    while (end < rel.size() && !is_ascii_space(rel[end])) ++end;
    if (end > pos && equals_ignoring_ascii_case(rel.substr(pos, end - pos), "alternate")) {
      return true;
    }
    pos = end;
  }
  return false;
}

// Both attributes are required. Parameters are cut off first, so "application/rss+xml;
// charset=utf-8" still matches.
bool is_feed_link(const html::dom::Node& link) {
  const std::string* rel = link.attr("rel");
  const std::string* type = link.attr("type");
  if (rel == nullptr || type == nullptr || !has_alternate_token(*rel)) return false;
  return is_one_of(ascii_lower(media_type(*type)), kFeedLinkTypes);
}

// Compares the whole last segment after dropping trailing slashes: "/blog/Feed/" gives "feed" and
// matches, "/feeds" does not. The query plays no part.
bool has_feed_path(const url::Url& u) {
  std::string path = ascii_lower(u.pathname());
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  return is_one_of(last, kFeedPathNames);
}

// The result refers either to page_url or to storage, so the caller must keep both alive while
// using it. Just the first base with an href is looked at; if it does not resolve to an http(s)
// address, the page's own address serves.
const url::Url& effective_base(const html::dom::Document& doc, const url::Url& page_url,
                               std::optional<url::Url>& storage) {
  const html::dom::Node* base = base_selector().select_first(doc.root());
  if (base == nullptr) return page_url;
  auto joined = url::join(page_url, *base->attr("href"));
  if (!joined.ok() || !is_http(*joined)) return page_url;
  storage = std::move(joined).value();
  return *storage;
}

// The deadline and the caller's stop, as one check for fetch() to poll.
class Stopper {
 public:
  // The end time is fixed here, on a clock that changes to the system time do not move. Copies of
  // the object therefore keep the same deadline.
  Stopper(Clock::duration deadline, StopCheck stop)
      : until_(Clock::now() + deadline), stop_(std::move(stop)) {}

  // An empty stop function is allowed and leaves the deadline as the sole limit.
  bool operator()() const { return Clock::now() >= until_ || (stop_ && stop_()); }

 private:
  Clock::time_point until_;
  StopCheck stop_;
};

// Fetches an http(s) URL; every failure, a 304 and a stop give none.
std::optional<fetch::Fetched> fetch_page(const fetch::SharedHttpClient& client,
                                         const url::Url& target, const StopCheck& stop) {
  if (!is_http(target) || (stop && stop())) return std::nullopt;
  // The empty validators make this an unconditional request, and passing stop on lets a running
  // request be dropped.
  auto outcome = fetch::fetch(client, target.href(), {}, stop);
  if (!outcome.ok() || !std::holds_alternative<fetch::Fetched>(*outcome)) return std::nullopt;
  return std::get<fetch::Fetched>(std::move(outcome).value());
}

// Tries the root as a feed itself, then follows the feed links on it. root_after_redirects is
// written as soon as the root has been fetched and its final address parses, even if it is not
// HTML, because probe_site builds the guessed paths from it.
std::optional<DiscoveredFeed> probe_site_root(const fetch::SharedHttpClient& client,
                                              const url::Url& root, url::Url& root_after_redirects,
                                              TriedSet& tried, const StopCheck& stop) {
  const std::string root_text = root.href();
  // When the page is the site root its address is already in the set, so its links are not gone
  // through twice.
  if (tried.size() >= kMaxTried || tried.contains(root_text)) return std::nullopt;
  tried.insert(root_text);
  std::optional<fetch::Fetched> page = fetch_page(client, root, stop);
  if (!page) return std::nullopt;
  if (auto found = try_candidate(*page, root_text)) return found;
  auto final_url = url::parse(page->final_url);
  if (!final_url.ok()) return std::nullopt;
  root_after_redirects = std::move(final_url).value();
  const std::string text = clean::decode_to_utf8(page->body, page->content_type);
  if (!looks_like_html(text, page->content_type)) return std::nullopt;
  // Links resolve against the address after redirects, as they would in a browser.
  return probe_candidate(find_feed_links(text, root_after_redirects), client, tried, stop);
}

// Lists up to 18 addresses, six for each base. A page at "/blog/" puts "/blog/feed.xml" first,
// while "/blog/post" adds no base of its own. Without a redirect the two root bases give the same
// addresses; probe_candidate skips the repeats through the tried set.
std::vector<url::Url> well_known_candidates(const url::Url& page_url, const url::Url& root,
                                            const url::Url& root_after_redirects) {
  std::vector<const url::Url*> bases;
  const std::string& page_path = page_url.pathname();
  if (page_path != "/" && page_path.ends_with('/')) bases.push_back(&page_url);
  bases.push_back(&root_after_redirects);
  bases.push_back(&root);
  std::vector<url::Url> candidates;
  for (const url::Url* base : bases) {
    for (std::string_view path : kWellKnownPaths) {
      auto joined = url::join(*base, path);
      if (joined.ok()) candidates.push_back(std::move(joined).value());
    }
  }
  return candidates;
}

}  // namespace

Result<DiscoveredFeed> probe_site(std::string_view page_url, std::string_view page_text,
                                  const fetch::SharedHttpClient& client, Clock::duration deadline,
                                  StopCheck stop) {
  auto page = url::parse(page_url);
  if (!page.ok()) return page.error();
  // The page takes the first place in the set, so a link back to it is skipped and eleven places
  // remain for requests.
  TriedSet tried{page->href()};
  const Stopper stopper(deadline, std::move(stop));
  // The std::function holds a copy of the stopper, so all stages below measure against the same
  // end time.
  const StopCheck stopped = stopper;

  if (auto found = probe_candidate(find_feed_links(page_text, *page), client, tried, stopped)) {
    return std::move(*found);
  }
  auto root = url::join(*page, "/");
  if (!root.ok()) return root.error();
  // Starts as the plain root, so the guessed paths have a usable base even if the root is skipped
  // or cannot be fetched.
  url::Url root_after_redirects = *root;
  if (auto found = probe_site_root(client, *root, root_after_redirects, tried, stopped)) {
    return std::move(*found);
  }
  if (auto found = probe_candidate(well_known_candidates(*page, *root, root_after_redirects),
                                   client, tried, stopped)) {
    return std::move(*found);
  }
  // Running out of candidates, out of time or out of places in the set all end here, since the
  // stages return none for each.
  return Error::feed_discovery();
}

// Makes one pass over the document but gathers link elements and anchors apart, so that declared
// feeds are probed before guesses from anchor paths, wherever they stand in the page.
std::vector<url::Url> find_feed_links(std::string_view page_text, const url::Url& page_url) {
  const html::dom::Document doc = html::dom::parse_document(page_text);
  std::optional<url::Url> base_storage;
  // base may refer into base_storage, which must therefore outlive the loop.
  const url::Url& base = effective_base(doc, page_url, base_storage);

  std::vector<url::Url> links;
  std::vector<url::Url> anchors;
  for (const html::dom::Node* element : link_selector().select(doc.root())) {
    if (links.size() >= kMaxLinks) break;  // anchors come after a full link list anyway
    auto target = url::join(base, util::utf8::trim(*element->attr("href")));
    if (!target.ok() || !is_http(*target)) continue;
    // Without this, "/feed#top" and "/feed" would count as different texts in the tried set and be
    // fetched twice.
    target->clear_fragment();
    // A link element that is no feed link is dropped here, even if its path looks like a feed's.
    if (element->is("link")) {
      if (is_feed_link(*element)) links.push_back(std::move(target).value());
    } else if (anchors.size() < kMaxLinks && has_feed_path(*target)) {
      anchors.push_back(std::move(target).value());
    }
  }
  // Anchors fill just the places left over: ten links and five anchors give twelve candidates, the
  // last three anchors being dropped.
  for (url::Url& anchor : anchors) {
    if (links.size() >= kMaxLinks) break;
    links.push_back(std::move(anchor));
  }
  return links;
}

std::optional<DiscoveredFeed> probe_candidate(const std::vector<url::Url>& candidates,
                                              const fetch::SharedHttpClient& client,
                                              TriedSet& tried, const StopCheck& stop) {
  for (const url::Url& candidate : candidates) {
    // Checked before the insert, so an address that is not going to be requested does not enter
    // the set.
    if (tried.size() >= kMaxTried || (stop && stop())) return std::nullopt;
    std::string text = candidate.href();
    // Inserting before the request means a failed address is not tried again by a later stage.
    // Repeats use up no place.
    if (!tried.insert(text).second) continue;
    std::optional<fetch::Fetched> page = fetch_page(client, candidate, stop);
    if (!page) continue;
    if (auto found = try_candidate(*page, text)) return found;
  }
  return std::nullopt;
}

std::optional<DiscoveredFeed> try_candidate(const fetch::FetchOutcome& outcome,
                                            std::string_view requested_url) {
  const auto* page = std::get_if<fetch::Fetched>(&outcome);
  if (page == nullptr) return std::nullopt;
  auto feed = parse::parse_feed(page->body, page->content_type, page->final_url);
  if (!feed.ok()) return std::nullopt;
  // The strings are copied because the outcome is const; probe_site_root goes on using its page
  // after this returns none.
  return DiscoveredFeed{std::string(requested_url), page->final_url, std::move(feed).value(),
                        page->etag, page->last_modified};
}

Result<std::optional<FetchedFeed>> fetch_or_discover(const fetch::SharedHttpClient& client,
                                                     std::string_view url,
                                                     const fetch::FetchValidators& validators,
                                                     Clock::duration deadline,
                                                     const parse::KnownGuids& known,
                                                     const parse::HeldUnder& held_under) {
  // A failed fetch returns its error from here, with no discovery. The deadline does not cover
  // this request; it starts to run in probe_site.
  fetch::FetchOutcome outcome = TRY(fetch::fetch(client, url, validators));
  auto* page = std::get_if<fetch::Fetched>(&outcome);
  // An empty optional is a success that means nothing new, not a failure.
  if (page == nullptr) return std::optional<FetchedFeed>();
  // known and held_under apply to this parse alone; try_candidate parses a discovered feed without
  // them.
  auto feed = parse::parse_feed(page->body, page->content_type, page->final_url, known, held_under);
  if (feed.ok()) {
    // The moves empty the page, which is fine as this branch returns; the code below runs only
    // with the page intact.
    return std::optional<FetchedFeed>(FetchedFeed{std::string(url), std::move(page->final_url),
                                                  std::move(feed).value(), std::move(page->etag),
                                                  std::move(page->last_modified)});
  }
  const std::string text = clean::decode_to_utf8(page->body, page->content_type);
  // A body that is neither feed nor page keeps its parse error, which tells more than a failed
  // discovery would.
  if (!looks_like_html(text, page->content_type)) return std::move(feed).error();
  // The page's own validators and its parse error are dropped with it.
  return std::optional<FetchedFeed>(TRY(probe_site(page->final_url, text, client, deadline)));
}

bool looks_like_html(std::string_view text, std::optional<std::string_view> content_type) {
  // An HTML type settles the answer without looking at the text. Any other type, such as
  // "text/plain", does not rule HTML out.
  if (content_type) {
    const std::string_view type = media_type(*content_type);
    if (equals_ignoring_ascii_case(type, "text/html") ||
        equals_ignoring_ascii_case(type, "application/xhtml+xml")) {
      return true;
    }
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // decode moves next past one character, and pos follows only on a match, so the first other
    // character is still there for the steps below. Several marks in a row are skipped.
    if (util::utf8::decode(text, next) != 0xFEFF) break;
    pos = next;
  }
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!util::utf8::is_white_space(util::utf8::decode(text, next))) break;
    pos = next;
  }
  // Every prefix sought is ASCII, so comparing bytes equals comparing the
  // first 512 characters.
  const std::string head = ascii_lower(text.substr(pos, 14));
  return head.starts_with("<!doctype html") || head.starts_with("<html") ||
         head.starts_with("<head");
}

}  // namespace feed::discovery
