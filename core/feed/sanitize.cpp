#include "core/feed/sanitize.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/feed/proxy.h"
#include "core/feed/youtube.h"
#include "core/html/body_order.h"
#include "core/html/dom.h"
#include "core/html/elements.h"
#include "core/html/nesting.h"
#include "core/html/serialize.h"
#include "core/html/tokenizer.h"
#include "core/util/regex.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::sanitize {
namespace {

using util::regex::Match;
using util::regex::Regex;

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

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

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
  const std::string_view path = address.substr(0, address.find_first_of("?#"));
  for (std::string_view ext : {".mp4", ".webm", ".mov", ".m4v", ".ogv"}) {
    if (path.size() >= ext.size() &&
        util::ascii_iequals(path.substr(path.size() - ext.size()), ext))
      return true;
  }
  return false;
}

// A few words (ASCII lower case, none empty) looked for in any ASCII case
// in one pass: only bytes that start a word are compared further.
template <std::size_t N>
class AsciiWords {
 public:
  constexpr explicit AsciiWords(const std::array<std::string_view, N>& words) : words_(words) {
    for (const std::string_view word : words_) {
      starts_[static_cast<unsigned char>(word.front())] = true;
      if (word.front() >= 'a' && word.front() <= 'z')
        starts_[static_cast<unsigned char>(word.front() - 32)] = true;
    }
  }

  bool found_in(std::string_view text) const {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!starts_[static_cast<unsigned char>(text[i])]) continue;
      const char first = util::ascii_lower(text[i]);
      for (const std::string_view word : words_) {
        if (word.front() != first || word.size() > text.size() - i) continue;
        std::size_t k = 1;
        while (k < word.size() && util::ascii_lower(text[i + k]) == word[k]) ++k;
        if (k == word.size()) return true;
      }
    }
    return false;
  }

 private:
  std::array<std::string_view, N> words_;
  std::array<bool, 256> starts_{};
};

// Whether `text` holds `lower` (ASCII lower case) in any ASCII case.
bool holds_ascii_word(std::string_view text, std::string_view lower) {
  return AsciiWords<1>({lower}).found_in(text);
}

bool is_ascii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c & 0x80; });
}

// Whether an iframe start tag may name a YouTube player: its address, once
// the parser has decoded references, percent-escapes in the host, IDNA and
// dropped tabs and newlines, is on a host holding "youtube".
bool may_name_youtube(std::string_view start_tag) {
  return !is_ascii(start_tag) || start_tag.find_first_of("&%\t\n\r") != std::string_view::npos ||
         holds_ascii_word(start_tag, "youtube");
}

bool is_media_tag_name(std::string_view name) {
  return name == "img" || name == "video" || name == "source";
}

// No bound on what a call writes.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// What a pass writes when it stops for its output limit.
struct OverLimit {};

// Room a bounded writer keeps ahead of its output: more than one tag or
// piece of text writes.
constexpr std::size_t kOutputStep = 1 << 20;

// What a writer bounded by `max_output` reserves first when it expects
// about `expected` bytes.
std::size_t first_reserve(std::size_t expected, std::size_t max_output) {
  return max_output == kUnbounded ? expected : std::min(expected, max_output + kOutputStep);
}

// Makes room for the next step of output bounded by `max_output`: the buffer
// doubles up to the limit and a step past it, never to twice the limit as the
// append that passes it would make it. A fresh buffer: growing one in place
// doubles it whatever is asked.
void make_room(std::string& out, std::size_t max_output) {
  if (max_output == kUnbounded || out.capacity() - out.size() >= kOutputStep ||
      out.capacity() >= max_output + kOutputStep)
    return;
  std::string bigger;
  bigger.reserve(std::min(2 * out.capacity() + kOutputStep, max_output + kOutputStep));
  bigger.append(out);
  out.swap(bigger);
}

// Every img, video and source start tag through rewrite_media_tag, read as
// the tree builder reads tags; nothing when there is none, OverLimit once
// what it adds to the markup passes `max_output` bytes (each "<img>" grows
// sevenfold, and the clean keeps what it adds; markup it copies, such as a
// script the clean drops, does not count).
std::variant<std::nullopt_t, std::string, OverLimit> rewrite_media_tags(std::string_view html,
                                                                        const url::Url* base,
                                                                        std::size_t max_output) {
  using html::tokenizer::may_hold_tag;
  if (!may_hold_tag(html, "img") && !may_hold_tag(html, "video") && !may_hold_tag(html, "source"))
    return std::nullopt;
  html::tokenizer::BodyReader tokens(html);
  html::tokenizer::Token token;
  std::optional<std::string> out;
  std::size_t copied = 0;
  while (tokens.next(token)) {
    if (token.type != html::tokenizer::TokenType::StartTag || !is_media_tag_name(token.name))
      continue;
    if (!out) {
      out.emplace();
      // Hints and absolute addresses.
      out->reserve(first_reserve(html.size() + html.size() / 4, max_output));
    }
    make_room(*out, max_output);
    out->append(html.substr(copied, token.begin - copied));
    out->append(rewrite_media_tag(html.substr(token.begin, token.end - token.begin),
                                  html.substr(token.begin + 1, token.name.size()), base));
    copied = token.end;
    if (out->size() > copied && out->size() - copied > max_output) return OverLimit{};
  }
  if (!out) return std::nullopt;
  out->append(html.substr(copied));
  return std::move(*out);
}

// --- The allow-list ---------------------------------------------------------

using NameSet = std::unordered_set<std::string_view>;

// A few names, looked up by comparing each: quicker than hashing for the
// short lists of attributes.
class NameList {
 public:
  NameList() = default;
  NameList(std::initializer_list<std::string_view> names) : names_(names) {}
  bool contains(std::string_view name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<std::string_view> names_;
};

struct Policy {
  NameSet elements;
  NameList removed_with_content;
  NameList generic_attributes;
  std::unordered_map<std::string_view, NameList> attributes;
  NameList url_attributes;
  NameSet schemes;
};

const Policy& article_policy() {
  static const Policy* policy = [] {
    auto* p = new Policy;
    p->elements = {"a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo",
                   "blockquote", "br", "caption", "center", "cite", "code", "col", "colgroup",
                   "data", "dd", "del", "details", "dfn", "div", "dl", "dt", "em", "figcaption",
                   "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr",
                   "i", "img", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q",
                   "rp", "rt", "rtc", "ruby", "s", "samp", "small", "span", "strike", "strong",
                   "sub", "summary", "sup", "table", "tbody", "td", "th", "thead", "time", "tr",
                   "tt", "u", "ul", "var", "wbr",
                   // media the article view plays
                   "video", "audio", "source", "picture", "track"};
    p->removed_with_content = {"script", "style"};
    // data-tl-anchor names a place in a book's chapter for its links (ebook/links.h).
    p->generic_attributes = {"lang", "title", "data-tl-anchor"};
    p->attributes = {
        {"a", {"href", "hreflang", "target", "data-tl-youtube"}},
        {"bdo", {"dir"}},
        {"blockquote", {"cite"}},
        {"col", {"align", "char", "charoff", "span"}},
        {"colgroup", {"align", "char", "charoff", "span"}},
        {"del", {"cite", "datetime"}},
        {"hr", {"align", "size", "width"}},
        {"img",
         {"align", "alt", "height", "src", "width", "srcset", "sizes", "loading", "decoding"}},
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
        {"video",
         {"src", "controls", "poster", "preload", "loop", "muted", "autoplay", "playsinline",
          "width", "height"}},
        {"audio", {"src", "controls", "preload", "loop"}},
        {"source", {"src", "srcset", "type", "media", "sizes"}},
        {"track", {"src", "kind", "label", "srclang"}},
    };
    p->url_attributes = {"href", "src", "cite", "poster"};
    p->schemes = {"bitcoin", "ftp",         "ftps",   "geo",    "http",  "https", "im",
                  "irc",     "ircs",        "magnet", "mailto", "mms",   "mx",    "news",
                  "nntp",    "openpgp4fpr", "sip",    "sms",    "smsto", "ssh",   "tel",
                  "url",     "webcal",      "wtai",   "xmpp"};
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
  // Most addresses are a plain path or an http(s) address as a browser
  // writes it; those need no parse.
  if (url::is_canonical_http_url(value)) return value;
  if (url::is_plain_reference(value)) {
    if (base == nullptr) return value;
    auto joined = url::join_href(*base, value);
    if (!joined.ok()) return std::nullopt;
    return std::move(joined).value();
  }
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
    // Plain paths and canonical http(s) addresses pass without a parse.
    if (!url::is_canonical_http_url(address) && !url::is_plain_reference(address)) {
      if (auto absolute = url::parse(address); absolute.ok()) {
        if (absolute->scheme() != "http" && absolute->scheme() != "https") {
          dropped = true;
          continue;
        }
      } else if (!url::join(relative_probe_base(), address).ok()) {
        dropped = true;
        continue;
      }
    }
    // Absolute ones too: "http:t" is "http://t/" once joined, as the tag
    // rewrite writes a quoted set, so a second pass finds nothing to change.
    if (base != nullptr) {
      if (auto joined = url::join_href(*base, address); joined.ok()) address = std::move(*joined);
    }
    if (!out.empty()) out.append(", ");
    out.append(address);
    if (!candidate.descriptor.empty()) out.append(" ").append(candidate.descriptor);
  }
  if (out.empty()) return std::nullopt;
  // Without a base and with nothing dropped the value stays as written but
  // trimmed, as the tag rewrite leaves a quoted one, so a second pass keeps it.
  if (base == nullptr && !dropped) return std::string(util::utf8::trim(value));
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

std::string rewrite_media_tag_impl(std::string_view tag, std::string_view name,
                                   const url::Url* base);

// Whether a value holds text the tag rewrite could take for an attribute
// (" autoplay", "data-src=", …), ASCII case ignored; values with other than
// ASCII count too, as the patterns fold "ſ" to "s".
bool may_look_like_attribute(std::string_view value) {
  static constexpr AsciiWords<7> kWords(std::array<std::string_view, 7>{
      "src", "data-", "loading", "decoding", "autoplay", "muted", "controls"});
  return !is_ascii(value) || kWords.found_in(value);
}

// The tag rewrite runs on the text of each media tag, so a value such as
// title="x autoplay" would lose words when the output is sanitised again;
// such values go, keeping the output a fixed point.
void settle_media_tag(html::dom::Node& element, const url::Url* base) {
  std::vector<html::dom::Attribute>& attributes = element.attributes();
  if (std::none_of(attributes.begin(), attributes.end(),
                   [](const html::dom::Attribute& a) { return may_look_like_attribute(a.value); }))
    return;
  std::string tag;
  html::serialize::append_start_tag(tag, element);
  if (rewrite_media_tag_impl(tag, element.name(), base) == tag) return;
  std::erase_if(attributes,
                [](const html::dom::Attribute& a) { return may_look_like_attribute(a.value); });
}

// Filters one allowed element's attributes in place.
void clean_attributes(const Policy& policy, html::dom::Node& element, const url::Url* base) {
  const auto per_element = policy.attributes.find(element.name());
  // Kept attributes move down in place: the stream's scratch element keeps
  // its vector from tag to tag.
  std::vector<html::dom::Attribute>& attributes = element.attributes();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    html::dom::Attribute& attribute = attributes[i];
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
    } else if (name == "data-tl-youtube" && !youtube::is_youtube_id(attribute.value)) {
      continue;
    }
    // Measured as kept, so that sanitising the output again keeps it too.
    if (attribute.value.size() > kMaxAttributeBytes) continue;
    if (kept != i) attributes[kept] = std::move(attribute);
    ++kept;
  }
  attributes.erase(attributes.begin() + static_cast<std::ptrdiff_t>(kept), attributes.end());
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
  if (element.is("img") || element.is("video") || element.is("source"))
    settle_media_tag(element, base);
}

// The bytes of `text` as the serialiser escapes it, as text or (with the
// markup escaped too) as an attribute value.
std::size_t escaped_size(std::string_view text, bool attribute) {
  std::size_t size = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '&':
        size += 4;
        break;
      case '<':
      case '>':
        size += 3;
        break;
      case '"':
        size += attribute ? 5 : 0;
        break;
      case '\'':
        size += attribute ? 4 : 0;
        break;
      case '\xC2':
        if (i + 1 < text.size() && text[i + 1] == '\xA0') size += 4;
        break;
      default:
        break;
    }
  }
  return size;
}

// The bytes of the element's start and end tags as the serialiser writes them.
std::size_t tags_size(const html::dom::Node& element) {
  std::size_t size = element.name().size() + 2;
  for (const html::dom::Attribute& attribute : element.attributes())
    size += attribute.name.size() + 4 + escaped_size(attribute.value, true);
  if (element.ns() != html::dom::Namespace::Html || !html::elements::is_void(element.name()))
    size += element.name().size() + 3;
  return size;
}

// The bytes of a text node as the serialiser writes it, in its final place.
std::size_t text_size(const html::dom::Node& text) {
  std::size_t size = escaped_size(text.data(), false);
  // The serialiser doubles the line feed that starts a pre's text.
  const html::dom::Node* parent = text.parent();
  if (parent != nullptr && parent->first_child() == &text && text.data().starts_with('\n') &&
      (parent->is("pre") || parent->is("textarea") || parent->is("listing")))
    ++size;
  return size;
}

// One allow-list pass over the tree; false once what the serialiser would
// write of it passes `max_output` bytes, counted as each node is kept.
bool clean_tree(html::dom::Document& doc, const url::Url* base, std::size_t max_output) {
  const bool bounded = max_output != kUnbounded;
  std::size_t written = 0;
  const Policy& policy = article_policy();
  html::dom::Node& root = doc.root();
  html::dom::Node* node = root.first_child();
  while (node != nullptr) {
    html::dom::Node* next = node->next_in_skipping_children(root);
    switch (node->type()) {
      case html::dom::NodeType::Text:
        if (bounded) written += text_size(*node);
        break;
      case html::dom::NodeType::Element: {
        const bool html_ns = node->ns() == html::dom::Namespace::Html;
        if (policy.removed_with_content.contains(node->name())) {
          node->detach();
        } else if (!html_ns || !policy.elements.contains(node->name())) {
          if (node->first_child() != nullptr) next = node->first_child();
          node->unwrap();
        } else if (const std::string* src = node->attr("src");
                   node->is("img") && src != nullptr && is_video_file(*src)) {
          // Also catches the sources the tag rewrite cannot see (unquoted ones).
          html::dom::Node& video = video_for(doc, *src);
          clean_attributes(policy, video, base);
          if (bounded) written += tags_size(video);
          node->replace_with(video);
        } else {
          clean_attributes(policy, *node, base);
          if (bounded) written += tags_size(*node);
          if (node->first_child() != nullptr) next = node->first_child();
        }
        break;
      }
      default:  // comments, doctypes
        node->detach();
        break;
    }
    if (written > max_output) return false;
    node = next;
  }
  return true;
}

// The tree's clean; nothing once its output passes `max_output` bytes.
std::optional<std::string> clean(std::string_view html, const url::Url* base,
                                 std::size_t max_output) {
  html::dom::Document doc = html::dom::parse_fragment(html);
  if (!clean_tree(doc, base, max_output)) return std::nullopt;
  std::string out = html::serialize::inner_html(doc.root());
  // Unwrapping, and the tree builder's own repairs of misnested markup, can
  // leave shapes the parser would not build (rows straight in a table, a link
  // inside a link); parse the result again until it is stable, so that
  // sanitising the output changes nothing.
  for (int round = 0; round < 8; ++round) {
    doc = html::dom::parse_fragment(out);
    if (!clean_tree(doc, base, max_output)) return std::nullopt;
    std::string again = html::serialize::inner_html(doc.root());
    if (again == out) return out;
    out = std::move(again);
  }
  // Markup that never settles keeps its text only.
  std::string text = html::serialize::escape_text(doc.root().text_content());
  if (text.size() > max_output) return std::nullopt;
  return text;
}

// --- The same clean in one pass over the tokens ------------------------------
//
// Markup that the tree builder builds in source order gives the tree's
// serialisation by writing each kept tag and text as it comes: every start tag
// opens an element inside the current one and every end tag closes elements
// from the top. html::body_order says what each tag does and refuses the rest
// (foster parenting, forms, foreign content, misnesting, the rarer references
// and tokens), which sends the markup to the tree. The attribute and element
// rules are the tree's own. The text passes read the same tokens, so they run
// in the same stream, and the image proxy rewrites each element as it is
// written.

using html::body_order::Element;
using html::body_order::Kind;

class Stream {
 public:
  Stream(std::string_view html, const url::Url* base, std::optional<std::string_view> proxy_origin,
         std::size_t max_output)
      : tokens_(html),
        base_(base),
        proxy_origin_(proxy_origin),
        max_output_(max_output),
        element_(&scratch_.create_element("span")) {
    // Kept tags grow (absolute addresses, rel and loading hints): an image
    // tag comes out three times its size, and regrowing a large buffer
    // costs a copy and fresh pages each time.
    out_.reserve(first_reserve(html.size() * 2 + 256, max_output));
  }

  std::optional<std::string> run() {
    html::tokenizer::Token token;
    while (tokens_.next(token)) {
      // Each token writes a bounded multiple of itself (text is written in
      // pieces), so the output stops near its limit.
      if (out_.size() > max_output_) return over_limit();
      make_room(out_, max_output_);
      if (!token.plain) {
        // The tree builder drops a tag cut off by the end of the input, and
        // the text passes leave it as written: the markup ends before it.
        if (token.cut_off) break;
        return std::nullopt;
      }
      if (passes_ && !token_passes(token)) {
        pass_refused_ = true;
        return std::nullopt;
      }
      if (dropped_) {
        dropped_ = false;
        continue;
      }
      if (!process(token)) return out_.size() > max_output_ ? over_limit() : std::nullopt;
    }
    if (!flush_text()) return std::nullopt;
    while (!open_.empty()) pop();
    if (out_.size() > max_output_) return over_limit();
    return std::move(out_);
  }

  // Whether the stream stopped because its output passed its limit.
  bool output_refused() const { return output_refused_; }

  // Whether an element was removed or unwrapped: the output may then parse
  // into another tree, as in the tree's clean.
  bool restructured() const { return restructured_; }

  // The text passes that run before the allow-list (noscript unwrapping,
  // YouTube players, the media tag rewrite) done on the tokens as they come.
  void run_passes() { passes_ = true; }
  // Whether the stream stopped because the passes, run one after another on
  // the text, would read the markup otherwise (the passes run as text then).
  bool pass_refused() const { return pass_refused_; }
  std::size_t peak() const { return rules_.peak(); }
  bool depth_refused() const { return depth_refused_; }
  // The markup was already cut by the depth limiter, as the tree path cuts
  // it, so the stream may go as deep as it leaves.
  void without_depth_guard() { depth_guard_ = false; }

 private:
  bool process(const html::tokenizer::Token& token) {
    const bool after_pre = pre_start_;
    pre_start_ = false;
    if (token.type == html::tokenizer::TokenType::Text) {
      // Text is held until the next node, as unwrapping a noscript tag joins
      // the text on both sides ("&am<noscript>p;" is one reference).
      if (pending_view_.empty() && pending_.empty()) {
        pending_after_pre_ = after_pre;
        pending_view_ = token.data;  // the common case: one piece, not copied
      } else {
        if (!pending_view_.empty()) pending_.assign(pending_view_);
        pending_view_ = {};
        pending_.append(token.data);
      }
      return true;
    }
    if (!flush_text()) return false;
    switch (token.type) {
      case html::tokenizer::TokenType::Comment:
        return true;
      case html::tokenizer::TokenType::StartTag:
        return start_tag(token);
      case html::tokenizer::TokenType::EndTag:
        return end_tag(token);
      default:
        return false;
    }
  }

  bool flush_text() {
    std::string_view data = pending_.empty() ? pending_view_ : std::string_view(pending_);
    if (data.empty()) return true;
    // The tree builder drops a line feed right after <pre>.
    if (pending_after_pre_) {
      if (data.starts_with("&#")) return false;
      if (data.starts_with('\n')) data.remove_prefix(1);
    }
    bool ok = true;
    if (data.find('&') != std::string_view::npos) {
      text_.clear();
      ok = html::tokenizer::decode_references(text_, data, false);
      data = text_;
    }
    // Inside a table only white space stays in place.
    ok = ok && rules_.takes_text(html::body_order::is_space(data));
    if (ok) write_text(data);
    pending_.clear();
    pending_view_ = {};
    return ok;
  }

  // Feeds the tokens of markup a pass wrote through the stream.
  bool process_markup(std::string_view markup) {
    html::tokenizer::Tokenizer tokens(markup);
    html::tokenizer::Token& token = markup_token_;
    while (tokens.next(token)) {
      if (!token.plain || !process(token)) return false;
    }
    return flush_text();  // the text must not outlive `markup`
  }

  // Whether the text passes would read `token` as the stream does. They
  // read the same tokens, but unwrapping noscript joins the text around the
  // tag, which may turn a "<" before it into a tag. Sets dropped_ for a
  // noscript tag, which the unwrapping removes.
  bool token_passes(const html::tokenizer::Token& token) {
    using html::tokenizer::TokenType;
    if (token.type != TokenType::StartTag && token.type != TokenType::EndTag) return true;
    if (token.name != "noscript") return true;
    if (pending_.ends_with('<') || pending_view_.ends_with('<')) return false;
    dropped_ = true;
    return true;
  }

  // The media tag rewrite of one img, video or source start tag; false
  // when its result is not plain markup.
  bool rewrite_media(const html::tokenizer::Token& token) {
    const std::string_view s = tokens_.input();
    const std::string_view text = s.substr(token.begin, token.end - token.begin);
    // The common shapes skip writing the tag and reading it back.
    if (token.name == "img" && takes_only_image_hints(text, token))
      return start_tag_plain(token, true);
    if (token.name == "source" && is_ascii(text) && !holds_ascii_word(text, "data-") &&
        !holds_ascii_word(text, "srcset"))
      return start_tag_plain(token);
    const std::string rewritten =
        rewrite_media_tag_impl(text, s.substr(token.begin + 1, token.name.size()), base_);
    if (rewritten == text) return start_tag_plain(token);
    passes_ = false;  // the rewritten tag is not rewritten again
    const bool ok = process_markup(rewritten);
    passes_ = true;
    return ok;
  }

  // Whether the tag rewrite would only append the two loading hints to this
  // img tag, leaving the attributes it has as the tokenizer read them: none
  // of the words its patterns look for is in the tag, and the tag either has
  // no attribute or ends with a quoted value, so trimming its end before the
  // hints changes no value.
  bool takes_only_image_hints(std::string_view text, const html::tokenizer::Token& token) const {
    static constexpr AsciiWords<9> kWords(std::array<std::string_view, 9>{
        "data-", "srcset", "loading", "decoding", ".mp4", ".webm", ".mov", ".m4v", ".ogv"});
    if (!is_ascii(text) || kWords.found_in(text)) return false;
    if (token.attributes.empty()) return true;
    const std::string_view value = token.attributes.back().value;
    if (value.data() == nullptr) return false;
    const std::string_view s = tokens_.input();
    const std::size_t after = static_cast<std::size_t>(value.data() - s.data()) + value.size();
    return after < s.size() && (s[after] == '"' || s[after] == '\'');
  }

  // What the output holds of each open element, beside rules_.
  struct Open {
    bool written;      // kept by the policy: its tags are in the output
    bool has_content;  // something was written inside it
  };

  // The index of the element the output puts the next node in, or nothing at the top.
  std::optional<std::size_t> written_parent() const {
    for (std::size_t k = open_.size(); k > 0; --k)
      if (open_[k - 1].written) return k - 1;
    return std::nullopt;
  }

  void write_text(std::string_view text) {
    if (text.empty()) return;
    if (const std::optional<std::size_t> parent = written_parent()) {
      Open& open = open_[*parent];
      // The serialiser doubles a leading line feed of a pre's first text.
      if (!open.has_content && rules_.at(*parent).kind == Kind::kPre && text.starts_with('\n'))
        out_.push_back('\n');
      open.has_content = true;
    }
    // Escaping may make text five times longer: a long one goes in pieces
    // (cut before a character's first byte), so the limit is seen between.
    while (text.size() > kTextPiece && out_.size() <= max_output_) {
      std::size_t cut = kTextPiece;
      while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      html::serialize::append_text(out_, text.substr(0, cut));
      text.remove_prefix(cut);
    }
    if (out_.size() <= max_output_) html::serialize::append_text(out_, text);
  }

  std::nullopt_t over_limit() {
    output_refused_ = true;
    return std::nullopt;
  }

  void pop() {
    if (open_.back().written)
      out_.append("</").append(rules_.name_at(open_.size() - 1)).append(">");
    open_.pop_back();
    rules_.pop();
  }

  bool too_deep() {
    depth_refused_ = true;
    return false;
  }

  // Opens an element the tags imply, without attributes.
  bool open_implied(Element e) {
    if (depth_guard_ && rules_.size() + 1 >= html::nesting::kMaxDepth) return too_deep();
    element_->set_name(html::body_order::name_of(e.id));
    element_->attributes().clear();
    const bool written = write_element(false);
    open_.push_back(Open{written, false});
    rules_.push(e, html::body_order::name_of(e.id));
    return true;
  }

  // The element's attributes as the tree holds them, in the scratch node.
  bool load_element(const html::tokenizer::Token& token) {
    element_->set_name(token.name);
    std::vector<html::dom::Attribute>& attributes = element_->attributes();
    attributes.clear();
    for (const html::tokenizer::RawAttribute& raw : token.attributes) {
      // Names with the characters of an attribute-name parse error are read
      // differently by the tree builder's tokenizer.
      if (raw.name.find_first_of("\"'<=") != std::string_view::npos) return false;
      if (raw.duplicate) continue;
      html::dom::Attribute attribute;
      attribute.name = util::ascii_lower(raw.name);
      const bool plain = raw.value.find('&') == std::string_view::npos;
      // A value the clean will drop for its length is not copied first; only
      // addresses and source sets can come out shorter than they are written.
      if (plain && raw.value.size() > kMaxAttributeBytes && attribute.name != "srcset" &&
          !article_policy().url_attributes.contains(attribute.name))
        continue;
      if (plain) {
        attribute.value = raw.value;
      } else if (!html::tokenizer::decode_references(attribute.value, raw.value, true)) {
        return false;
      }
      attributes.push_back(std::move(attribute));
    }
    return true;
  }

  // Writes the start tag the policy keeps, if any; whether it was written.
  bool write_element(bool void_element) {
    const Policy& policy = article_policy();
    if (!policy.elements.contains(element_->name())) {
      restructured_ = true;
      return false;
    }
    if (const std::optional<std::size_t> parent = written_parent())
      open_[*parent].has_content = true;
    if (const std::string* src = element_->attr("src");
        element_->is("img") && src != nullptr && is_video_file(*src)) {
      if (video_ == nullptr) video_ = &scratch_.create_element("video");
      video_->attributes().clear();
      video_->set_attr("controls", "");
      video_->set_attr("playsinline", "");
      video_->set_attr("preload", "metadata");
      video_->set_attr("src", *src);
      clean_attributes(policy, *video_, base_);
      if (proxy_origin_) proxy::rewrite_element(*video_, *proxy_origin_);
      html::serialize::append_start_tag(out_, *video_);
      out_.append("</video>");
      return true;
    }
    clean_attributes(policy, *element_, base_);
    if (proxy_origin_) proxy::rewrite_element(*element_, *proxy_origin_);
    html::serialize::append_start_tag(out_, *element_);
    (void)void_element;
    return true;
  }

  bool start_tag(const html::tokenizer::Token& token) {
    // The tree's parser sees only the first attributes of such a tag.
    if (token.attributes.size() > html::nesting::kMaxAttributes) return false;
    if (passes_ && (token.name == "img" || token.name == "video" || token.name == "source"))
      return rewrite_media(token);
    return start_tag_plain(token);
  }

  // `image_hints`: add the loading hints the tag rewrite would have added.
  bool start_tag_plain(const html::tokenizer::Token& token, bool image_hints = false) {
    const std::optional<Element> e = html::body_order::classify(token.name);
    if (!e || e->kind == Kind::kTitle) return false;
    const std::optional<html::body_order::Step> step = rules_.start_tag(*e);
    if (!step) return false;
    for (std::size_t k = 0; k < step->close; ++k) pop();
    for (std::uint8_t k = 0; k < step->implied_count; ++k)
      if (!open_implied(step->implied[k])) return false;
    if (html::body_order::is_raw_text(e->kind)) return raw_text(token, e->kind);
    if (!load_element(token)) return false;
    if (image_hints) {
      element_->attributes().push_back({"loading", "lazy"});
      element_->attributes().push_back({"decoding", "async"});
    }
    if (html::body_order::is_void(e->kind)) {
      write_element(true);
      return true;
    }
    // Deeper markup would meet the depth limit of the tree path.
    if (depth_guard_ && rules_.size() + 1 >= html::nesting::kMaxDepth) return too_deep();
    const bool written = write_element(false);
    open_.push_back(Open{written, false});
    rules_.push(*e, token.name);
    pre_start_ = e->kind == Kind::kPre;
    return true;
  }

  // The raw text after a script, style or iframe start tag and its end tag.
  bool raw_text(const html::tokenizer::Token& start, Kind kind) {
    const std::string name = start.name;
    const std::size_t start_begin = start.begin;
    const std::size_t start_end = start.end;
    tokens_.raw_text_until(name);
    html::tokenizer::Token text;
    html::tokenizer::Token close;
    const bool has_text = tokens_.next(text);
    if (has_text && !text.plain) return false;
    // The text ran to its end tag, or to the end of the input.
    const bool closed = has_text && tokens_.next(close);
    if (closed &&
        !(close.plain && close.type == html::tokenizer::TokenType::EndTag && close.name == name))
      return false;
    if (passes_ && name == "iframe") {
      // The YouTube pass takes an iframe through its end tag, or a
      // self-closed one when no end follows.
      const std::string_view s = tokens_.input();
      std::size_t match_end = std::string_view::npos;
      if (closed) {
        match_end = close.end;
      } else if (s[start_end - 2] == '/') {
        match_end = start_end;
      }
      if (match_end != std::string_view::npos &&
          may_name_youtube(s.substr(start_begin, start_end - start_begin))) {
        if (std::optional<std::string> link =
                youtube::youtube_link(s.substr(start_begin, match_end - start_begin))) {
          // The pass reads the text after a self-closed player as markup;
          // the tree path takes that.
          if (!closed && has_text && !text.data.empty()) return false;
          passes_ = false;
          const bool ok = process_markup(*link);
          passes_ = true;
          return ok;
        }
      }
    }
    restructured_ = true;
    if (has_text && kind == Kind::kFrame) write_text(text.data);
    return true;
  }

  bool end_tag(const html::tokenizer::Token& token) {
    if (!token.attributes.empty() || token.self_closing) return false;
    const std::optional<Element> e = html::body_order::classify(token.name);
    if (!e) return false;
    const std::optional<html::body_order::Step> step = rules_.end_tag(*e, token.name);
    if (!step) return false;
    for (std::size_t k = 0; k < step->close; ++k) pop();
    return true;
  }

  static constexpr std::size_t kTextPiece = 64 * 1024;

  html::tokenizer::Tokenizer tokens_;
  const url::Url* base_;
  std::optional<std::string_view> proxy_origin_;
  std::size_t max_output_;
  html::dom::Document scratch_;
  html::dom::Node* element_;
  html::dom::Node* video_ = nullptr;
  html::body_order::Stack rules_;
  std::vector<Open> open_;  // beside rules_
  std::string text_;
  std::string pending_;                  // text not yet written, when in pieces
  std::string_view pending_view_;        // or when in one piece
  html::tokenizer::Token markup_token_;  // reused by process_markup
  std::string out_;
  bool pending_after_pre_ = false;
  bool pre_start_ = false;
  bool restructured_ = false;
  bool passes_ = false;
  bool dropped_ = false;
  bool pass_refused_ = false;
  bool depth_guard_ = true;
  bool depth_refused_ = false;
  bool output_refused_ = false;
};

// Why the stream left markup to the tree.
enum class Refusal : std::uint8_t {
  kStructure,  // the tree builder would build it otherwise: go to the tree
  kPasses,     // the text passes, run in the stream, would read it otherwise
  kDepth,      // the depth limiter would cut it
  kOutput,     // the output passed its limit: no way takes it
};

// `passes`: run the text passes in the stream too; `limited`: the markup is
// the depth limiter's output.
std::optional<std::string> stream_clean(std::string_view html, const url::Url* base,
                                        std::optional<std::string_view> proxy_origin, bool passes,
                                        bool limited, std::size_t max_output, Refusal* why) {
  Stream stream(html, base, proxy_origin, max_output);
  if (passes) stream.run_passes();
  if (limited) stream.without_depth_guard();
  std::optional<std::string> out = stream.run();
  if (why != nullptr && stream.pass_refused()) *why = Refusal::kPasses;
  if (why != nullptr && stream.depth_refused()) *why = Refusal::kDepth;
  if (why != nullptr && stream.output_refused()) *why = Refusal::kOutput;
  if (!out) return out;
  // The depth limiter's estimate cannot go deeper than the stack's peak; past
  // the limit the tree path would parse other markup, so take the text that
  // the limiter leaves (after the passes) instead.
  if (!limited && stream.peak() >= html::nesting::kMaxDepth) {
    if (why != nullptr) *why = Refusal::kDepth;
    return std::nullopt;
  }
  // The tree's clean parses its output again, through the depth limiter, and
  // written tables hold the parts the limiter's estimate leaves out.
  if (limited && html::nesting::limit_depth(*out)) return std::nullopt;
  if (!stream.restructured()) return out;
  // The tree's clean parses its output again after an unwrap ("<h2><label><h2>"
  // becomes "<h2><h2>", which parses as two headings); the output stands only
  // when that changes nothing. Proxy addresses are left as they are, so the
  // proxy may run again.
  std::optional<std::string> again = Stream(*out, base, proxy_origin, max_output).run();
  if (!again || *again != *out) return std::nullopt;
  return out;
}

// `limit`: cut the markup as the tree path's parser would (after the text
// passes, which must then have run) instead of refusing it.
std::optional<std::string> clean_in_stream(std::string_view html, const url::Url* base,
                                           std::optional<std::string_view> proxy_origin,
                                           bool passes, bool limit, std::size_t max_output,
                                           Refusal* why) {
  if (why != nullptr) *why = Refusal::kStructure;
  // The parser replaces NUL, controls and ill-formed bytes; leave those to it.
  if (html::tokenizer::needs_input_repair(html)) return std::nullopt;
  // Markup that the depth limiter would cut parses into another tree; where
  // it may, stream what the limiter leaves.
  std::optional<std::string> limited;
  if (limit) limited = html::nesting::limit_depth(html);
  if (limited) html = *limited;
  if (html.find('\r') != std::string_view::npos) {
    const std::string normalized = html::tokenizer::normalize_newlines(html);
    return stream_clean(normalized, base, proxy_origin, passes, limited.has_value(), max_output,
                        why);
  }
  return stream_clean(html, base, proxy_origin, passes, limited.has_value(), max_output, why);
}

// The text passes before the allow-list, or nothing once what they add to
// the markup passes `max_output` bytes; `base` receives the parsed base.
// Each reads its input afresh with html::tokenizer::BodyReader and acts on
// start and end tags only. Tokens that are not plain still span what the tree
// builder gives them, so they are copied as written (a tag cut off by the end
// of the input, which the tree builder drops, too). Input the tree builder
// repairs (NUL, ill-formed UTF-8) is read as written: the repairs replace
// characters but never start or end a tag, and a name holding one equals
// none of the passes' names either way.
std::optional<std::string> prepare(std::string_view html, std::optional<std::string_view> base_text,
                                   std::optional<url::Url>& base, std::size_t max_output) {
  std::optional<std::string> unwrapped = unwrap_noscript(html);
  // A player's link is at most three times the iframe it replaces.
  std::string text =
      youtube::rewrite_youtube_iframes(unwrapped ? std::move(*unwrapped) : std::string(html));
  if (text.size() > html.size() && text.size() - html.size() > max_output) return std::nullopt;
  if (base_text) {
    if (auto parsed = url::parse(*base_text); parsed.ok()) base = std::move(parsed).value();
  }
  auto rewritten = rewrite_media_tags(text, base ? &*base : nullptr, max_output);
  if (std::holds_alternative<OverLimit>(rewritten)) return std::nullopt;
  if (std::string* changed = std::get_if<std::string>(&rewritten)) text = std::move(*changed);
  return text;
}

}  // namespace

std::optional<std::string> unwrap_noscript(std::string_view html) {
  if (!html::tokenizer::may_hold_tag(html, "noscript")) return std::nullopt;
  html::tokenizer::BodyReader tokens(html);
  html::tokenizer::Token token;
  std::optional<std::string> out;
  std::size_t copied = 0;
  while (tokens.next(token)) {
    using html::tokenizer::TokenType;
    if ((token.type != TokenType::StartTag && token.type != TokenType::EndTag) ||
        token.name != "noscript")
      continue;
    if (!out) {
      out.emplace();
      out->reserve(html.size());
    }
    out->append(html.substr(copied, token.begin - copied));
    copied = token.end;
  }
  if (out) out->append(html.substr(copied));
  return out;
}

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
    auto joined = url::join_href(*base, candidate.address);
    out.append(joined.ok() ? *joined : candidate.address);
    if (!candidate.descriptor.empty()) out.append(" ").append(candidate.descriptor);
  }
  return out;
}

std::string rewrite_media_tag(std::string_view tag, std::string_view name, const url::Url* base) {
  return rewrite_media_tag_impl(tag, name, base);
}

namespace {

std::string rewrite_media_tag_impl(std::string_view tag, std::string_view name,
                                   const url::Url* base) {
  // Every pattern below needs its attribute name (or a video file ending) in
  // the tag; looking for those first spares most tags every search.
  // The patterns fold case the Unicode way ("ſ" matches "s"), so a tag with
  // other than ASCII in it gets every search.
  const bool ascii = std::none_of(tag.begin(), tag.end(), [](char c) { return c & 0x80; });
  const std::string lower = util::ascii_lower(tag);
  const auto has = [&](std::string_view word) {
    return !ascii || lower.find(word) != std::string::npos;
  };
  std::string current(tag);
  std::vector<std::string> additions;

  // Lazy sources.
  std::optional<std::pair<std::string, std::string>> src_edit;
  if (has("data-")) {
    if (const std::optional<Match> lazy = lazy_src_re().find(tag)) {
      const std::optional<Match> cur = src_attr_re().find(tag);
      const std::string_view lazy_value = util::utf8::trim(quoted_value(*lazy));
      if (!cur) {
        additions.push_back("src=\"" + std::string(lazy_value) + "\"");
      } else if (const std::string_view cur_value = util::utf8::trim(quoted_value(*cur));
                 cur_value.empty() || cur_value.starts_with("data:")) {
        src_edit.emplace(std::string(cur->group(0)), " src=\"" + std::string(lazy_value) + "\"");
      }
    }
  }

  // Source sets.
  std::optional<std::pair<std::string, std::string>> srcset_edit;
  if (has("srcset")) {
    if (const std::optional<Match> set = srcset_re().find(tag)) {
      const std::string resolved = resolve_srcset(util::utf8::trim(quoted_value(*set)), base);
      if (!util::ascii_lower(set->group(0)).starts_with(" data-srcset")) {
        srcset_edit.emplace(std::string(set->group(0)), " srcset=\"" + resolved + "\"");
      } else if (!has(" srcset=")) {
        additions.push_back("srcset=\"" + resolved + "\"");
      }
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
  // The edits add only src and srcset, whose values may bring a video file.
  const bool edited = src_edit || srcset_edit || !additions.empty();
  const auto current_has = [&](std::string_view word) {
    return edited ? !ascii || util::ascii_lower(current).find(word) != std::string::npos
                  : has(word);
  };

  const std::string tag_name = util::ascii_lower(name);
  if (tag_name == "img") {
    const bool may_be_video = current_has(".mp4") || current_has(".webm") || current_has(".mov") ||
                              current_has(".m4v") || current_has(".ogv");
    if (may_be_video) {
      if (const std::optional<Match> src = img_src_re().find(current);
          src && is_video_file(src->group(1))) {
        return "<video controls playsinline preload=\"metadata\" src=\"" +
               std::string(src->group(1)) + "\"></video>";
      }
    }
    std::string hints;
    if (!current_has("loading") || !loading_re().find(current)) hints.append(" loading=\"lazy\"");
    if (!current_has("decoding") || !decoding_re().find(current))
      hints.append(" decoding=\"async\"");
    if (!hints.empty()) current = std::string(trimmed_tag(current)) + hints + ">";
  } else if (tag_name == "video") {
    const std::optional<Match> autoplay =
        current_has("autoplay") ? autoplay_re().find(current) : std::nullopt;
    const bool muted = current_has("muted") && muted_re().find(current).has_value();
    const bool controls = current_has("controls") && controls_re().find(current).has_value();
    if (!(autoplay && muted)) {
      if (autoplay) current.erase(autoplay->begin(), autoplay->end() - autoplay->begin());
      if (!controls) current = std::string(trimmed_tag(current)) + " controls>";
    }
  }
  return current;
}

}  // namespace

namespace {

std::optional<std::string> clean_with_tree(std::string_view html, const url::Url* base,
                                           std::optional<std::string_view> proxy_origin,
                                           std::size_t max_output) {
  std::optional<std::string> out = clean(html, base, max_output);
  if (out && proxy_origin) out = proxy::rewrite_media_urls(*out, *proxy_origin);
  if (out && out->size() > max_output) return std::nullopt;
  return out;
}

std::optional<url::Url> parse_base(std::optional<std::string_view> base_text) {
  if (!base_text) return std::nullopt;
  auto parsed = url::parse(*base_text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::string> sanitize(std::string_view html,
                                    std::optional<std::string_view> base_text,
                                    std::optional<std::string_view> proxy_origin,
                                    std::size_t max_output) {
  const std::optional<url::Url> base = parse_base(base_text);
  const url::Url* base_ptr = base ? &*base : nullptr;
  Refusal why = Refusal::kStructure;
  if (std::optional<std::string> streamed =
          clean_in_stream(html, base_ptr, proxy_origin, true, false, max_output, &why))
    return streamed;
  if (why == Refusal::kOutput) return std::nullopt;
  std::optional<url::Url> unused;
  const std::optional<std::string> text = prepare(html, base_text, unused, max_output);
  if (!text) return std::nullopt;
  // Where only the passes or the depth stopped the stream, it may still take
  // the passes' output; markup it refused for its structure goes to the tree
  // at once.
  if (why != Refusal::kStructure) {
    Refusal again = Refusal::kStructure;
    if (std::optional<std::string> streamed =
            clean_in_stream(*text, base_ptr, proxy_origin, false, true, max_output, &again))
      return streamed;
    if (again == Refusal::kOutput) return std::nullopt;
  }
  return clean_with_tree(*text, base_ptr, proxy_origin, max_output);
}

}  // namespace

std::string sanitize_html(std::string_view html, std::optional<std::string_view> base_text,
                          std::optional<std::string_view> proxy_origin) {
  return *sanitize(html, base_text, proxy_origin, kUnbounded);
}

std::optional<std::string> sanitize_html_within(std::string_view html,
                                                std::optional<std::string_view> base_text,
                                                std::size_t max_output) {
  return sanitize(html, base_text, std::nullopt, max_output);
}

std::string sanitize_html_with_tree(std::string_view html,
                                    std::optional<std::string_view> base_text,
                                    std::optional<std::string_view> proxy_origin) {
  std::optional<url::Url> base;
  const std::optional<std::string> text = prepare(html, base_text, base, kUnbounded);
  return *clean_with_tree(*text, base ? &*base : nullptr, proxy_origin, kUnbounded);
}

std::optional<std::string> sanitize_html_in_stream(std::string_view html,
                                                   std::optional<std::string_view> base_text,
                                                   std::optional<std::string_view> proxy_origin) {
  const std::optional<url::Url> base = parse_base(base_text);
  Refusal why = Refusal::kStructure;
  std::optional<std::string> out =
      clean_in_stream(html, base ? &*base : nullptr, proxy_origin, true, false, kUnbounded, &why);
  if (out || why == Refusal::kStructure) return out;
  std::optional<url::Url> unused;
  const std::optional<std::string> text = prepare(html, base_text, unused, kUnbounded);
  return clean_in_stream(*text, base ? &*base : nullptr, proxy_origin, false, true, kUnbounded,
                         nullptr);
}

}  // namespace feed::sanitize
