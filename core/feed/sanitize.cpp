#include "core/feed/sanitize.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/feed/media.h"
#include "core/feed/tag_scan.h"
#include "core/html/dom.h"
#include "core/html/serialize.h"
#include "core/util/regex.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::sanitize {
namespace {

using util::regex::Match;
using util::regex::Regex;

// Tag prefixes; the scanner adds "[^>]*>" in linear time.
const Regex& noscript_re() {
  static const Regex re("(?i)</?noscript\\b");
  return re;
}
const Regex& media_tag_re() {
  static const Regex re("(?is)<(img|video|source)\\b");
  return re;
}
const Regex& src_attr_re() {
  static const Regex re("(?i)(?:^|\\s)src\\s*=\\s*(\"([^\"]*)\"|'([^']*)')");
  return re;
}
const Regex& lazy_src_re() {
  static const Regex re("(?i)\\bdata-(?:src|original|lazy-src)\\s*=\\s*(\"([^\"]*)\"|'([^']*)')");
  return re;
}
const Regex& srcset_re() {
  static const Regex re("(?i)\\s(?:data-)?srcset\\s*=\\s*(\"([^\"]*)\"|'([^']*)')");
  return re;
}
const Regex& loading_re() {
  static const Regex re("(?i)\\sloading\\s*=");
  return re;
}
const Regex& decoding_re() {
  static const Regex re("(?i)\\sdecoding\\s*=");
  return re;
}
const Regex& img_src_re() {
  static const Regex re("(?i)(?:^|\\s)src\\s*=\\s*\"([^\"]*)\"");
  return re;
}
const Regex& autoplay_re() {
  static const Regex re("(?i)\\sautoplay(?:\\s*=\\s*(?:\"[^\"]*\"|'[^']*'|[^\\s>]+))?");
  return re;
}
const Regex& muted_re() {
  static const Regex re("(?i)\\smuted(?:\\s*=|\\s|/|>|$)");
  return re;
}
const Regex& controls_re() {
  static const Regex re("(?i)\\scontrols(?:\\s*=|\\s|/|>|$)");
  return re;
}

std::string_view quoted_value(const Match& m) { return m.has(2) ? m.group(2) : m.group(3); }

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The tag without its trailing ">", then "/", then white space.
std::string_view trimmed_tag(std::string_view tag) {
  while (tag.ends_with('>')) tag.remove_suffix(1);
  while (tag.ends_with('/')) tag.remove_suffix(1);
  return util::utf8::trim(tag);
}

void replace_first(std::string& text, std::string_view old_text, std::string_view new_text) {
  const std::size_t at = text.find(old_text);
  if (at != std::string::npos) text.replace(at, old_text.size(), new_text);
}

bool is_video_file(std::string_view address) {
  const std::string path = util::ascii_lower(address.substr(0, address.find_first_of("?#")));
  for (std::string_view ext : {".mp4", ".webm", ".mov", ".m4v", ".ogv"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

// Removes every opening and closing noscript tag; nothing when there is none.
std::optional<std::string> unwrap_noscript(std::string_view html) {
  tag_scan::TagScanner tags(html, noscript_re());
  std::optional<std::string> out;
  std::size_t copied = 0;
  while (auto tag = tags.next(copied)) {
    if (!out) out.emplace();
    out->append(html.substr(copied, tag->begin - copied));
    copied = tag->end;
  }
  if (out) out->append(html.substr(copied));
  return out;
}

std::optional<std::string> rewrite_media_tags(std::string_view html, const url::Url* base) {
  if (html.find('<') == std::string_view::npos) return std::nullopt;
  tag_scan::TagScanner tags(html, media_tag_re());
  std::optional<std::string> out;
  std::size_t copied = 0;
  while (auto tag = tags.next(copied)) {
    if (!out) out.emplace();
    out->append(html.substr(copied, tag->begin - copied));
    out->append(rewrite_media_tag(html.substr(tag->begin, tag->end - tag->begin),
                                  tag->prefix.group(1), base));
    copied = tag->end;
  }
  if (out) out->append(html.substr(copied));
  return out;
}

// --- The allow-list ---------------------------------------------------------

using NameSet = std::unordered_set<std::string_view>;

struct Policy {
  NameSet elements;
  NameSet removed_with_content;
  NameSet generic_attributes;
  std::unordered_map<std::string_view, NameSet> attributes;
  NameSet url_attributes;
  NameSet schemes;
};

const Policy& article_policy() {
  static const Policy* policy = [] {
    auto* p = new Policy;
    p->elements = {
        "a",      "abbr",   "acronym", "area",   "article", "aside",      "b",       "bdi",
        "bdo",    "blockquote", "br",  "caption", "center", "cite",       "code",    "col",
        "colgroup", "data", "dd",      "del",    "details", "dfn",        "div",     "dl",
        "dt",     "em",     "figcaption", "figure", "footer", "h1",       "h2",      "h3",
        "h4",     "h5",     "h6",      "header", "hgroup",  "hr",         "i",       "img",
        "ins",    "kbd",    "li",      "map",    "mark",    "nav",        "ol",      "p",
        "pre",    "q",      "rp",      "rt",     "rtc",     "ruby",       "s",       "samp",
        "small",  "span",   "strike",  "strong", "sub",     "summary",    "sup",     "table",
        "tbody",  "td",     "th",      "thead",  "time",    "tr",         "tt",      "u",
        "ul",     "var",    "wbr",
        // media the article view plays
        "video",  "audio",  "source",  "picture", "track"};
    p->removed_with_content = {"script", "style"};
    p->generic_attributes = {"lang", "title"};
    p->attributes = {
        {"a", {"href", "hreflang", "target", "data-tl-youtube"}},
        {"bdo", {"dir"}},
        {"blockquote", {"cite"}},
        {"col", {"align", "char", "charoff", "span"}},
        {"colgroup", {"align", "char", "charoff", "span"}},
        {"del", {"cite", "datetime"}},
        {"hr", {"align", "size", "width"}},
        {"img", {"align", "alt", "height", "src", "width", "srcset", "sizes", "loading",
                 "decoding"}},
        {"ins", {"cite", "datetime"}},
        {"ol", {"start"}},
        {"q", {"cite"}},
        {"table", {"align", "char", "charoff", "summary"}},
        {"tbody", {"align", "char", "charoff"}},
        {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
        {"tfoot", {"align", "char", "charoff"}},
        {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
        {"thead", {"align", "char", "charoff"}},
        {"tr", {"align", "char", "charoff"}},
        {"video", {"src", "controls", "poster", "preload", "loop", "muted", "autoplay",
                   "playsinline", "width", "height"}},
        {"audio", {"src", "controls", "preload", "loop"}},
        {"source", {"src", "srcset", "type", "media", "sizes"}},
        {"track", {"src", "kind", "label", "srclang"}},
    };
    p->url_attributes = {"href", "src", "cite", "poster"};
    p->schemes = {"bitcoin", "ftp",  "ftps", "geo",    "http",  "https",       "im",
                  "irc",     "ircs", "magnet", "mailto", "mms", "mx",         "news",
                  "nntp",    "openpgp4fpr", "sip", "sms", "smsto", "ssh",     "tel",
                  "url",     "webcal", "wtai", "xmpp"};
    return p;
  }();
  return *policy;
}

constexpr std::string_view kLinkRel = "noopener noreferrer nofollow";

const url::Url& relative_probe_base() {
  static const url::Url* base = new url::Url(url::parse("http://relative.invalid/").value());
  return *base;
}

// The value to keep for a URL-carrying attribute, or nothing to drop it.
std::optional<std::string> checked_url(const Policy& policy, const std::string& value,
                                       const url::Url* base) {
  if (auto absolute = url::parse(value); absolute.ok()) {
    if (!policy.schemes.contains(absolute->scheme())) return std::nullopt;
    return value;
  }
  // Not absolute: a relative reference when it resolves against some base;
  // an absolute address that fails to parse ("http://[") is dropped.
  if (!url::join(relative_probe_base(), value).ok()) return std::nullopt;
  if (base == nullptr) return value;
  auto joined = url::join(*base, value);
  if (!joined.ok()) return std::nullopt;
  return joined->href();
}

// A srcset value keeping only candidates that load over http or https (the
// generic URL schemes would let "javascript:" or "data:text/html" through),
// resolved against `base` when there is one (unquoted sets are invisible to
// the tag rewrite; resolving twice is harmless); nothing when none is left.
std::optional<std::string> checked_srcset(const std::string& value, const url::Url* base) {
  const std::vector<SrcsetCandidate> candidates = split_srcset(value);
  std::string out;
  bool dropped = false;
  for (const SrcsetCandidate& candidate : candidates) {
    std::string address(candidate.address);
    if (auto absolute = url::parse(address); absolute.ok()) {
      if (absolute->scheme() != "http" && absolute->scheme() != "https") {
        dropped = true;
        continue;
      }
    } else if (!url::join(relative_probe_base(), address).ok()) {
      dropped = true;
      continue;
    } else if (base != nullptr) {
      if (auto joined = url::join(*base, address); joined.ok()) address = joined->href();
    }
    if (!out.empty()) out.append(", ");
    out.append(address);
    if (!candidate.descriptor.empty()) out.append(" ").append(candidate.descriptor);
  }
  if (out.empty()) return std::nullopt;
  // Without a base and with nothing dropped the value stays as written.
  if (base == nullptr && !dropped) return value;
  return out;
}

html::dom::Node& video_for(html::dom::Document& doc, const std::string& src) {
  html::dom::Node& video = doc.create_element("video");
  video.set_attr("controls", "");
  video.set_attr("playsinline", "");
  video.set_attr("preload", "metadata");
  video.set_attr("src", src);
  return video;
}

// Filters one allowed element's attributes in place.
void clean_attributes(const Policy& policy, html::dom::Node& element, const url::Url* base) {
  const auto per_element = policy.attributes.find(element.name());
  std::vector<html::dom::Attribute> kept;
  for (html::dom::Attribute& attribute : element.attributes()) {
    const std::string_view name = attribute.name;
    const bool allowed =
        policy.generic_attributes.contains(name) ||
        (per_element != policy.attributes.end() && per_element->second.contains(name));
    if (!allowed) continue;
    if (policy.url_attributes.contains(name)) {
      std::optional<std::string> value = checked_url(policy, attribute.value, base);
      if (!value) continue;
      attribute.value = std::move(*value);
    } else if (name == "srcset") {
      std::optional<std::string> value = checked_srcset(attribute.value, base);
      if (!value) continue;
      attribute.value = std::move(*value);
    } else if (name == "data-tl-youtube" && !media::is_youtube_id(attribute.value)) {
      continue;
    }
    kept.push_back(std::move(attribute));
  }
  element.attributes() = std::move(kept);
  if (element.is("a") && element.has_attr("href")) element.set_attr("rel", kLinkRel);
  // The tag rewrite sees only tags it can read as text; settle the same rules
  // on the tree so that every image and video leaves in the same form.
  if (element.is("img")) {
    if (!element.has_attr("loading")) element.set_attr("loading", "lazy");
    if (!element.has_attr("decoding")) element.set_attr("decoding", "async");
  } else if (element.is("video")) {
    const bool autoplay = element.has_attr("autoplay");
    if (!(autoplay && element.has_attr("muted"))) {
      if (autoplay) element.remove_attr("autoplay");
      if (!element.has_attr("controls")) element.set_attr("controls", "");
    }
  }
}

// One allow-list pass over the tree. Returns whether an element was removed or
// unwrapped: the serialised result may then parse into a different tree.
bool clean_tree(html::dom::Document& doc, const url::Url* base) {
  const Policy& policy = article_policy();
  html::dom::Node& root = doc.root();
  bool restructured = false;
  html::dom::Node* node = root.first_child();
  while (node != nullptr) {
    html::dom::Node* next = node->next_in_skipping_children(root);
    switch (node->type()) {
      case html::dom::NodeType::Text:
        break;
      case html::dom::NodeType::Element: {
        const bool html_ns = node->ns() == html::dom::Namespace::Html;
        if (policy.removed_with_content.contains(node->name())) {
          node->detach();
          restructured = true;
        } else if (!html_ns || !policy.elements.contains(node->name())) {
          if (node->first_child() != nullptr) next = node->first_child();
          node->unwrap();
          restructured = true;
        } else if (const std::string* src = node->attr("src");
                   node->is("img") && src != nullptr && is_video_file(*src)) {
          // Also catches the sources the tag rewrite cannot see (unquoted ones).
          html::dom::Node& video = video_for(doc, *src);
          clean_attributes(policy, video, base);
          node->replace_with(video);
        } else {
          clean_attributes(policy, *node, base);
          if (node->first_child() != nullptr) next = node->first_child();
        }
        break;
      }
      default:  // comments, doctypes
        node->detach();
        break;
    }
    node = next;
  }
  return restructured;
}

std::string clean(std::string_view html, const url::Url* base) {
  html::dom::Document doc = html::dom::parse_fragment(html);
  bool restructured = clean_tree(doc, base);
  std::string out = html::serialize::inner_html(doc.root());
  // Unwrapping can leave shapes the parser would not build (rows straight in a
  // table, a link inside a link); parse the result again until it is stable,
  // so that sanitising the output changes nothing.
  for (int round = 0; restructured && round < 4; ++round) {
    doc = html::dom::parse_fragment(out);
    restructured = clean_tree(doc, base);
    std::string again = html::serialize::inner_html(doc.root());
    if (again == out) break;
    out = std::move(again);
    restructured = true;
  }
  return out;
}

}  // namespace

std::vector<SrcsetCandidate> split_srcset(std::string_view srcset) {
  std::vector<SrcsetCandidate> candidates;
  std::size_t pos = 0;
  const std::size_t size = srcset.size();
  while (true) {
    while (pos < size && (is_ascii_space(srcset[pos]) || srcset[pos] == ',')) ++pos;
    if (pos >= size) break;
    std::size_t url_end = pos;
    while (url_end < size && !is_ascii_space(srcset[url_end])) ++url_end;
    SrcsetCandidate candidate{srcset.substr(pos, url_end - pos), {}};
    pos = url_end;
    if (candidate.address.ends_with(',')) {
      while (candidate.address.ends_with(',')) candidate.address.remove_suffix(1);
    } else {
      std::size_t end = pos;
      bool in_parens = false;
      while (end < size && (in_parens || srcset[end] != ',')) {
        if (srcset[end] == '(') in_parens = true;
        if (srcset[end] == ')') in_parens = false;
        ++end;
      }
      candidate.descriptor = util::utf8::trim(srcset.substr(pos, end - pos));
      pos = end;
    }
    if (!candidate.address.empty()) candidates.push_back(candidate);
  }
  return candidates;
}

std::string resolve_srcset(std::string_view srcset, const url::Url* base) {
  if (base == nullptr) return std::string(srcset);
  std::string out;
  for (const SrcsetCandidate& candidate : split_srcset(srcset)) {
    if (!out.empty()) out.append(", ");
    auto joined = url::join(*base, candidate.address);
    out.append(joined.ok() ? joined->href() : std::string(candidate.address));
    if (!candidate.descriptor.empty()) out.append(" ").append(candidate.descriptor);
  }
  return out;
}

std::string rewrite_media_tag(std::string_view tag, std::string_view name, const url::Url* base) {
  std::string current(tag);
  std::vector<std::string> additions;

  // Lazy sources.
  std::optional<std::pair<std::string, std::string>> src_edit;
  const std::optional<Match> cur = src_attr_re().find(tag);
  if (const std::optional<Match> lazy = lazy_src_re().find(tag)) {
    const std::string_view lazy_value = util::utf8::trim(quoted_value(*lazy));
    if (!cur) {
      additions.push_back("src=\"" + std::string(lazy_value) + "\"");
    } else if (const std::string_view cur_value = util::utf8::trim(quoted_value(*cur));
               cur_value.empty() || cur_value.starts_with("data:")) {
      src_edit.emplace(std::string(cur->group(0)), " src=\"" + std::string(lazy_value) + "\"");
    }
  }

  // Source sets.
  std::optional<std::pair<std::string, std::string>> srcset_edit;
  if (const std::optional<Match> set = srcset_re().find(tag)) {
    const std::string resolved = resolve_srcset(util::utf8::trim(quoted_value(*set)), base);
    if (!util::ascii_lower(set->group(0)).starts_with(" data-srcset")) {
      srcset_edit.emplace(std::string(set->group(0)), " srcset=\"" + resolved + "\"");
    } else if (util::ascii_lower(tag).find(" srcset=") == std::string::npos) {
      additions.push_back("srcset=\"" + resolved + "\"");
    }
  }

  if (src_edit) replace_first(current, src_edit->first, src_edit->second);
  if (srcset_edit) replace_first(current, srcset_edit->first, srcset_edit->second);
  if (!additions.empty()) {
    std::string rebuilt(trimmed_tag(current));
    for (const std::string& addition : additions) rebuilt.append(" ").append(addition);
    rebuilt.push_back('>');
    current = std::move(rebuilt);
  }

  const std::string tag_name = util::ascii_lower(name);
  if (tag_name == "img") {
    if (const std::optional<Match> src = img_src_re().find(current);
        src && is_video_file(src->group(1))) {
      return "<video controls playsinline preload=\"metadata\" src=\"" + std::string(src->group(1)) +
             "\"></video>";
    }
    std::string hints;
    if (!loading_re().find(current)) hints.append(" loading=\"lazy\"");
    if (!decoding_re().find(current)) hints.append(" decoding=\"async\"");
    if (!hints.empty()) current = std::string(trimmed_tag(current)) + hints + ">";
  } else if (tag_name == "video") {
    const std::optional<Match> autoplay = autoplay_re().find(current);
    const bool muted = muted_re().find(current).has_value();
    const bool controls = controls_re().find(current).has_value();
    if (!(autoplay && muted)) {
      if (autoplay) current.erase(autoplay->begin(), autoplay->end() - autoplay->begin());
      if (!controls) current = std::string(trimmed_tag(current)) + " controls>";
    }
  }
  return current;
}

std::string sanitize_html(std::string_view html, std::optional<std::string_view> base_text) {
  std::optional<std::string> unwrapped = unwrap_noscript(html);
  std::string text =
      media::rewrite_youtube_iframes(unwrapped ? std::move(*unwrapped) : std::string(html));
  std::optional<url::Url> base;
  if (base_text) {
    if (auto parsed = url::parse(*base_text); parsed.ok()) base = std::move(parsed).value();
  }
  const url::Url* base_ptr = base ? &*base : nullptr;
  if (std::optional<std::string> rewritten = rewrite_media_tags(text, base_ptr)) {
    text = std::move(*rewritten);
  }
  return clean(text, base_ptr);
}

}  // namespace feed::sanitize
