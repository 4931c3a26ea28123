/*
 * Adds audio and video that an article's HTML lacks, by appending to the markup and leaving what
 * is there as it was. append_enclosures builds players from a feed entry's media list and compares
 * their addresses with the parsed src values of the content. append_missing_media copies whole
 * elements from one HTML text to another and compares by plain text search in the target.
 */
#include "core/feed/media.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/feed/sanitize.h"
#include "core/html/serialize.h"
#include "core/html/tokenizer.h"
#include "core/url/url.h"
#include "core/util/util.h"

namespace feed::media {
namespace {

const html::selector::Selector& existing_media_selector() {
  // Compiled once, on the first call, and never freed, so the reference handed out stays valid
  // until the process ends.
  static const html::selector::Selector* selector = [] {
    auto compiled = html::selector::Selector::compile("audio[src],video[src],source[src]");
    if (!compiled.ok()) std::abort();  // a fixed pattern: a programming error
    return new html::selector::Selector(std::move(compiled).value());
  }();
  return *selector;
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view suffix : suffixes) {
    if (text.ends_with(suffix)) return true;
  }
  return false;
}

// "audio", "video", or empty when the content is neither.
std::string_view kind_of(const std::optional<std::string>& type, std::string_view path) {
  // The order decides mixed cases: an audio extension beats a video type, so "video/mp4" with
  // "/a.mp3" gives "audio". Only the path is lowered; the type must be in lower case to match.
  const std::string lowered = util::ascii_lower(path);
  if (type && type->starts_with("audio/")) return "audio";
  if (ends_with_any(lowered, {".mp3", ".m4a", ".ogg", ".opus", ".wav", ".aac"})) return "audio";
  if (type && type->starts_with("video/")) return "video";
  if (ends_with_any(lowered, {".mp4", ".webm", ".m4v"})) return "video";
  return {};
}

// Enough for a value in double quotes, where ">" and "'" may stand as they are.
std::string escape_for_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out.append("&amp;");
    } else if (c == '"') {
      out.append("&quot;");
    } else if (c == '<') {
      out.append("&lt;");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// kind views one of the literals kind_of returns, so it outlives the entry. address stays
// unescaped, as it is compared with parsed src values.
struct Candidate {
  std::string_view kind;
  std::string address;
};

}  // namespace

void collect_src(const html::dom::Node& root, const html::selector::Selector& selector,
                 std::unordered_set<std::string>& set) {
  for (const html::dom::Node* node : selector.select(root)) {
    if (const std::string* src = node->attr("src")) set.insert(*src);
  }
}

void append_missing_media(std::string_view source, std::string& target, std::string_view base) {
  static const auto* const selectors = [] {
    auto media = html::selector::Selector::compile("audio,video");
    auto with_src = html::selector::Selector::compile("[src]");
    if (!media.ok() || !with_src.ok()) std::abort();  // fixed patterns: a programming error
    return new std::pair<html::selector::Selector, html::selector::Selector>(
        std::move(media).value(), std::move(with_src).value());
  }();
  html::dom::Document fragment = html::dom::parse_fragment(source);
  for (const html::dom::Node* element : selectors->first.select(fragment.root())) {
    const std::string* address = element->attr("src");
    // A player may name its media in a child such as source. The pointer leads into fragment,
    // which must stay alive while address is used.
    if (address == nullptr) {
      const html::dom::Node* inner = selectors->second.select_first(*element);
      if (inner == nullptr) continue;
      address = inner->attr("src");
    }
    if (address->empty() || target.find(*address) != std::string::npos) continue;
    // The outer HTML includes the children, so an element without its own src still brings its
    // address along.
    target += sanitize::sanitize_html(html::serialize::outer_html(*element), base);
  }
}

void append_enclosures(std::string& content_html, const reader::Entry& entry) {
  std::vector<Candidate> candidates;
  for (const reader::MediaObject& object : entry.media) {
    for (const reader::MediaContent& content : object.contents) {
      if (!content.url) continue;
      auto parsed = url::parse(*content.url);
      // The parsed form is used from here on: the kind comes from the path alone, so
      // "/play?f=a.mp3" without a type is no audio, and href() gives equal spellings one form for
      // the duplicate check.
      if (!parsed.ok() || (parsed->scheme() != "http" && parsed->scheme() != "https")) continue;
      std::string_view kind = kind_of(content.content_type, parsed->pathname());
      if (kind.empty()) continue;
      candidates.push_back({kind, parsed->href()});
    }
  }
  // Most entries carry no audio or video: spare them the HTML parse.
  if (candidates.empty()) return;

  // Holds the addresses the content shows and, as the loop below runs, those already handled, so
  // an enclosure listed twice gives one figure.
  std::unordered_set<std::string> seen;
  // The parser makes audio, video and source elements only from such tags.
  if (html::tokenizer::may_hold_tag(content_html, "audio") ||
      html::tokenizer::may_hold_tag(content_html, "video") ||
      html::tokenizer::may_hold_tag(content_html, "source")) {
    html::dom::Document fragment = html::dom::parse_fragment(content_html);
    collect_src(fragment.root(), existing_media_selector(), seen);
  }
  for (Candidate& candidate : candidates) {
    // Must come before the insert, which moves the address away. "a.mp3?x=1&y=2" is written as
    // "a.mp3?x=1&amp;y=2", while the set keeps the plain form.
    std::string escaped = escape_for_attribute(candidate.address);
    if (!seen.insert(std::move(candidate.address)).second) continue;
    content_html.append("<figure><");
    content_html.append(candidate.kind);
    content_html.append(" controls preload=\"none\" src=\"");
    content_html.append(escaped);
    content_html.append("\"></");
    content_html.append(candidate.kind);
    content_html.append("></figure>");
  }
}

}  // namespace feed::media
