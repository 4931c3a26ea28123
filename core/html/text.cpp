#include "core/html/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/html/dom.h"
#include "core/html/nesting.h"
#include "core/html/tokenizer.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace html::text {
namespace {

// The single pass follows the HTML5 tokenizer exactly and the "in body" tree
// builder only where it keeps source order: every start tag it accepts
// inserts an element and every end tag it accepts closes the current node, so
// each accepted tag or comment ends the text node before it. Whatever else the
// builder would do (implied closes deeper in the stack, ignored tags,
// reconstruction of formatting elements, foster parenting) stops the pass.

enum class Kind : std::uint8_t {
  kBlock,       // closes an open p, then opens
  kList,        // ul, ol: like kBlock, and bounds the li search
  kHeading,     // like kBlock, and closes a heading that is the current node
  kListItem,    // li
  kFormatting,  // opens; not special
  kAnchor,      // a: opens unless another a is open
  kInline,      // any other ordinary element
  kVoid,        // inserted and closed at once
  kRule,        // hr: closes an open p, then void
  kImage,       // img: void
  kHiddenRaw,   // style: raw text that is not part of the words
  kScript,      // raw text unless it holds an escaped section
  kShownRaw,    // iframe: raw text that is part of the words
};

struct ElementInfo {
  std::string_view name;
  Kind kind;
};

constexpr std::array kElements = {
    ElementInfo{"p", Kind::kBlock},           ElementInfo{"div", Kind::kBlock},
    ElementInfo{"address", Kind::kBlock},     ElementInfo{"article", Kind::kBlock},
    ElementInfo{"aside", Kind::kBlock},       ElementInfo{"blockquote", Kind::kBlock},
    ElementInfo{"center", Kind::kBlock},      ElementInfo{"details", Kind::kBlock},
    ElementInfo{"dir", Kind::kBlock},         ElementInfo{"dl", Kind::kBlock},
    ElementInfo{"fieldset", Kind::kBlock},    ElementInfo{"figcaption", Kind::kBlock},
    ElementInfo{"figure", Kind::kBlock},      ElementInfo{"footer", Kind::kBlock},
    ElementInfo{"header", Kind::kBlock},      ElementInfo{"hgroup", Kind::kBlock},
    ElementInfo{"main", Kind::kBlock},        ElementInfo{"menu", Kind::kBlock},
    ElementInfo{"nav", Kind::kBlock},         ElementInfo{"section", Kind::kBlock},
    ElementInfo{"summary", Kind::kBlock},     ElementInfo{"pre", Kind::kBlock},
    ElementInfo{"ul", Kind::kList},           ElementInfo{"ol", Kind::kList},
    ElementInfo{"h1", Kind::kHeading},        ElementInfo{"h2", Kind::kHeading},
    ElementInfo{"h3", Kind::kHeading},        ElementInfo{"h4", Kind::kHeading},
    ElementInfo{"h5", Kind::kHeading},        ElementInfo{"h6", Kind::kHeading},
    ElementInfo{"li", Kind::kListItem},       ElementInfo{"b", Kind::kFormatting},
    ElementInfo{"big", Kind::kFormatting},    ElementInfo{"code", Kind::kFormatting},
    ElementInfo{"em", Kind::kFormatting},     ElementInfo{"font", Kind::kFormatting},
    ElementInfo{"i", Kind::kFormatting},      ElementInfo{"s", Kind::kFormatting},
    ElementInfo{"small", Kind::kFormatting},  ElementInfo{"strike", Kind::kFormatting},
    ElementInfo{"strong", Kind::kFormatting}, ElementInfo{"tt", Kind::kFormatting},
    ElementInfo{"u", Kind::kFormatting},      ElementInfo{"a", Kind::kAnchor},
    ElementInfo{"span", Kind::kInline},       ElementInfo{"abbr", Kind::kInline},
    ElementInfo{"acronym", Kind::kInline},    ElementInfo{"cite", Kind::kInline},
    ElementInfo{"dfn", Kind::kInline},        ElementInfo{"kbd", Kind::kInline},
    ElementInfo{"q", Kind::kInline},          ElementInfo{"samp", Kind::kInline},
    ElementInfo{"sub", Kind::kInline},        ElementInfo{"sup", Kind::kInline},
    ElementInfo{"var", Kind::kInline},        ElementInfo{"mark", Kind::kInline},
    ElementInfo{"time", Kind::kInline},       ElementInfo{"bdi", Kind::kInline},
    ElementInfo{"bdo", Kind::kInline},        ElementInfo{"ins", Kind::kInline},
    ElementInfo{"del", Kind::kInline},        ElementInfo{"label", Kind::kInline},
    ElementInfo{"picture", Kind::kInline},    ElementInfo{"video", Kind::kInline},
    ElementInfo{"audio", Kind::kInline},      ElementInfo{"br", Kind::kVoid},
    ElementInfo{"wbr", Kind::kVoid},          ElementInfo{"source", Kind::kVoid},
    ElementInfo{"track", Kind::kVoid},        ElementInfo{"embed", Kind::kVoid},
    ElementInfo{"area", Kind::kVoid},         ElementInfo{"hr", Kind::kRule},
    ElementInfo{"img", Kind::kImage},         ElementInfo{"style", Kind::kHiddenRaw},
    ElementInfo{"script", Kind::kScript},     ElementInfo{"iframe", Kind::kShownRaw},
};
static_assert(kElements.size() < 255);
constexpr std::uint8_t kUnknown = 255;

// The ids of kElements by the first letter of their name.
struct ElementIndex {
  ElementIndex() {
    for (std::size_t i = 0; i < kElements.size(); ++i) {
      auto& bucket = by_letter[kElements[i].name[0] - 'a'];
      bucket[count[kElements[i].name[0] - 'a']++] = static_cast<std::uint8_t>(i);
    }
  }
  std::array<std::array<std::uint8_t, 16>, 26> by_letter{};
  std::array<std::uint8_t, 26> count{};
};

std::uint8_t element_id(std::string_view name) {
  static const ElementIndex index;
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return kUnknown;
  const int letter = name[0] - 'a';
  for (std::uint8_t k = 0; k < index.count[letter]; ++k) {
    const std::uint8_t id = index.by_letter[letter][k];
    if (kElements[id].name == name) return id;
  }
  return kUnknown;
}

bool is_special(Kind kind) {
  return kind == Kind::kBlock || kind == Kind::kList || kind == Kind::kHeading ||
         kind == Kind::kListItem;
}

struct NamedReference {
  std::string_view name;
  std::string_view value;
};

// Only the references feeds use most; any other name sends the markup to the
// tree builder, which knows them all (and the legacy forms without ';').
constexpr std::array kNamedReferences = {
    NamedReference{"amp", "&"},         NamedReference{"lt", "<"},
    NamedReference{"gt", ">"},          NamedReference{"quot", "\""},
    NamedReference{"apos", "'"},        NamedReference{"nbsp", "\u00A0"},
    NamedReference{"mdash", "\u2014"},  NamedReference{"ndash", "\u2013"},
    NamedReference{"hellip", "\u2026"}, NamedReference{"lsquo", "\u2018"},
    NamedReference{"rsquo", "\u2019"},  NamedReference{"ldquo", "\u201C"},
    NamedReference{"rdquo", "\u201D"},  NamedReference{"laquo", "\u00AB"},
    NamedReference{"raquo", "\u00BB"},  NamedReference{"copy", "\u00A9"},
    NamedReference{"reg", "\u00AE"},    NamedReference{"trade", "\u2122"},
    NamedReference{"middot", "\u00B7"}, NamedReference{"bull", "\u2022"},
    NamedReference{"deg", "\u00B0"},    NamedReference{"times", "\u00D7"},
    NamedReference{"euro", "\u20AC"},   NamedReference{"pound", "\u00A3"},
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_ascii_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The tokenizer's white space; '\r' counts because the input stream turns it
// into '\n' before tokenizing.
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Code points a numeric reference yields unchanged; the rest (NUL, C1
// controls mapped through windows-1252, surrogates, noncharacters, out of
// range) are replaced or reported by the tokenizer, so they go the long way.
bool is_plain_code_point(std::uint32_t c) {
  if (c == 0x09 || c == 0x0A) return true;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return c <= 0x10FFFF;
}

// Appends `raw` with its character references decoded; false when one of
// them is outside the forms handled here.
bool append_decoded(std::string& out, std::string_view raw) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      return true;
    }
    out.append(raw.substr(pos, amp - pos));
    std::size_t i = amp + 1;
    if (i < raw.size() && raw[i] == '#') {
      ++i;
      const bool hex = i < raw.size() && (raw[i] == 'x' || raw[i] == 'X');
      if (hex) ++i;
      const std::size_t digits_begin = i;
      std::uint32_t value = 0;
      while (i < raw.size() && (hex ? is_hex(raw[i]) : is_digit(raw[i])) && i - digits_begin < 8) {
        const char c = raw[i];
        const std::uint32_t digit = is_digit(c) ? c - '0' : (util::ascii_lower(c) - 'a' + 10);
        value = value * (hex ? 16 : 10) + digit;
        ++i;
      }
      if (i == digits_begin || i >= raw.size() || raw[i] != ';' || !is_plain_code_point(value))
        return false;
      util::utf8::append(out, value);
      pos = i + 1;
      continue;
    }
    if (i >= raw.size() || !is_alnum(raw[i])) {
      out.push_back('&');  // not a reference
      pos = i;
      continue;
    }
    while (i < raw.size() && is_alnum(raw[i])) ++i;
    if (i >= raw.size() || raw[i] != ';') return false;
    const std::string_view name = raw.substr(amp + 1, i - amp - 1);
    const auto found = std::find_if(kNamedReferences.begin(), kNamedReferences.end(),
                                    [name](const NamedReference& r) { return r.name == name; });
    if (found == kNamedReferences.end()) return false;
    out.append(found->value);
    pos = i + 1;
  }
  return true;
}

struct Tag {
  std::size_t end = std::string_view::npos;  // one past '>'; npos when the input ends first
  // The name in ASCII lower case; longer names than this are no element the
  // pass knows, and keep only their first letters.
  char name_buffer[15];
  std::uint8_t name_size = 0;
  bool name_too_long = false;
  std::string_view name() const {
    return name_too_long ? std::string_view() : std::string_view(name_buffer, name_size);
  }
  // The raw value of the first attribute named src, when `want_src`.
  std::optional<std::string_view> src;
};

// Reads a tag whose name starts at `pos` through the tokenizer's attribute
// states, so that a quoted '>' or odd attribute syntax ends it where the HTML
// tokenizer does. A repeated attribute name keeps its first value.
Tag read_tag(std::string_view s, std::size_t pos, bool want_src) {
  Tag tag;
  std::size_t i = pos;
  while (i < s.size() && !is_tag_space(s[i]) && s[i] != '/' && s[i] != '>') {
    if (tag.name_size < sizeof tag.name_buffer)
      tag.name_buffer[tag.name_size++] = util::ascii_lower(s[i]);
    else
      tag.name_too_long = true;
    ++i;
  }
  enum { kBeforeName, kName, kAfterName, kBeforeValue } state = kBeforeName;
  std::size_t name_begin = 0;
  bool src_pending = false;  // the attribute being read is the first src
  const auto end_name = [&](std::size_t name_end) {
    const std::string_view name = s.substr(name_begin, name_end - name_begin);
    src_pending = want_src && !tag.src && name.size() == 3 && util::ascii_lower(name[0]) == 's' &&
                  util::ascii_lower(name[1]) == 'r' && util::ascii_lower(name[2]) == 'c';
    if (src_pending) tag.src = std::string_view();
  };
  const auto take_value = [&](std::string_view value) {
    if (src_pending) tag.src = value;
    src_pending = false;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (state == kBeforeName || state == kAfterName) {
      if (is_tag_space(c)) {
        ++i;
      } else if (c == '>') {
        tag.end = i + 1;
        return tag;
      } else if (c == '/') {
        state = kBeforeName;
        ++i;
      } else if (c == '=' && state == kAfterName) {
        state = kBeforeValue;
        ++i;
      } else {
        // Also '=' before any name: it starts the name.
        src_pending = false;
        name_begin = i++;
        state = kName;
      }
    } else if (state == kName) {
      if (is_tag_space(c) || c == '/' || c == '>' || c == '=') {
        end_name(i);
        state = c == '=' ? kBeforeValue : kAfterName;
        if (c == '=') ++i;  // the others are taken up in kAfterName
      } else {
        ++i;
      }
    } else if (is_tag_space(c)) {  // kBeforeValue
      ++i;
    } else if (c == '"' || c == '\'') {
      const std::size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) return tag;
      take_value(s.substr(i + 1, close - i - 1));
      i = close + 1;
      state = kBeforeName;
    } else if (c == '>') {
      tag.end = i + 1;
      return tag;
    } else {
      std::size_t value_end = i;
      while (value_end < s.size() && !is_tag_space(s[value_end]) && s[value_end] != '>')
        ++value_end;
      take_value(s.substr(i, value_end - i));
      i = value_end;
      state = kBeforeName;
    }
  }
  return tag;
}

// Position of the '>' of the first "</name>" from `from` (ASCII case-blind),
// or npos when the raw text does not end that plainly.
std::size_t find_raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
    const std::size_t n = i + 2;
    if (n + name.size() >= s.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) same = util::ascii_lower(s[n + k]) == name[k];
    if (!same) continue;
    const char after = s[n + name.size()];
    if (after == '>') return n + name.size();
    if (is_tag_space(after) || after == '/') return std::string_view::npos;
  }
  return std::string_view::npos;
}

class Pass {
 public:
  // The words never outgrow the markup: each space between nodes stands for
  // at least a tag or a space that is dropped.
  explicit Pass(std::string_view s) : s_(s) { out_.words.reserve(s.size()); }

  std::optional<Extract> run() {
    std::size_t pos = 0;
    while (pos < s_.size()) {
      const std::size_t lt = s_.find('<', pos);
      if (lt == std::string_view::npos || lt + 1 >= s_.size()) break;
      const char next = s_[lt + 1];
      std::size_t end;
      if (is_ascii_alpha(next)) {
        end = start_tag(lt);
      } else if (next == '/') {
        end =
            lt + 2 < s_.size() && is_ascii_alpha(s_[lt + 2]) ? end_tag(lt) : std::string_view::npos;
      } else if (next == '!') {
        end = comment(lt);
      } else if (next == '?') {
        end = std::string_view::npos;
      } else {
        pos = lt + 1;  // a '<' that starts no tag is text
        continue;
      }
      if (end == std::string_view::npos) return std::nullopt;
      pos = node_begin_ = end;
    }
    if (!flush(s_.size())) return std::nullopt;
    return std::move(out_);
  }

 private:
  // Ends the text node that runs up to `end`.
  bool flush(std::size_t end) {
    const std::string_view raw = s_.substr(node_begin_, end - node_begin_);
    if (raw.find('&') == std::string_view::npos) {
      util::utf8::append_words(out_.words, raw);
      return true;
    }
    scratch_.clear();
    if (!append_decoded(scratch_, raw)) return false;
    util::utf8::append_words(out_.words, scratch_);
    return true;
  }

  Kind top_kind() const { return kElements[stack_.back()].kind; }

  bool is_open(std::uint8_t id) const {
    return std::find(stack_.begin(), stack_.end(), id) != stack_.end();
  }

  // With no scope boundary ever on the stack, "p in button scope" is "p
  // open"; it can be closed here only as the current node.
  bool close_p() {
    static const std::uint8_t p = element_id("p");
    if (!is_open(p)) return true;
    if (stack_.back() != p) return false;
    stack_.pop_back();
    return true;
  }

  bool close_list_item() {
    for (std::size_t k = stack_.size(); k > 0; --k) {
      const Kind kind = kElements[stack_[k - 1]].kind;
      if (kind == Kind::kListItem) {
        // What lies above it is closed first, which keeps source order only
        // for paragraphs.
        for (std::size_t above = k; above < stack_.size(); ++above)
          if (kElements[stack_[above]].name != "p") return false;
        stack_.resize(k - 1);
        return true;
      }
      if (kind == Kind::kList) return true;
      const std::string_view name = kElements[stack_[k - 1]].name;
      if (is_special(kind) && name != "address" && name != "div" && name != "p") return false;
    }
    return true;
  }

  std::size_t start_tag(std::size_t lt) {
    const bool want_src = !out_.first_img_src;
    Tag tag = read_tag(s_, lt + 1, want_src);
    if (tag.end == std::string_view::npos) return std::string_view::npos;
    const std::uint8_t id = element_id(tag.name());
    if (id == kUnknown) return std::string_view::npos;
    if (!flush(lt)) return std::string_view::npos;
    const Kind kind = kElements[id].kind;
    switch (kind) {
      case Kind::kBlock:
      case Kind::kList:
        if (!close_p()) return std::string_view::npos;
        break;
      case Kind::kHeading:
        if (!close_p()) return std::string_view::npos;
        if (!stack_.empty() && top_kind() == Kind::kHeading) stack_.pop_back();
        break;
      case Kind::kListItem:
        if (!close_list_item() || !close_p()) return std::string_view::npos;
        break;
      case Kind::kAnchor:
        if (is_open(id)) return std::string_view::npos;
        break;
      case Kind::kFormatting:
      case Kind::kInline:
        break;
      case Kind::kRule:
        if (!close_p()) return std::string_view::npos;
        return tag.end;
      case Kind::kVoid:
        return tag.end;
      case Kind::kImage:
        if (tag.src) {
          if (tag.src->find('\r') != std::string_view::npos) return std::string_view::npos;
          std::string src;
          if (!append_decoded(src, *tag.src)) return std::string_view::npos;
          out_.first_img_src = std::move(src);
        }
        return tag.end;
      case Kind::kHiddenRaw:
      case Kind::kScript:
      case Kind::kShownRaw: {
        const std::size_t close = find_raw_text_end(s_, tag.end, tag.name());
        if (close == std::string_view::npos) return std::string_view::npos;
        const std::size_t text_end = close - 1 - tag.name_size - 1;  // at "</"
        const std::string_view raw = s_.substr(tag.end, text_end - tag.end);
        // "<!--" in a script opens the escaped states, where "</script>" may
        // not end it.
        if (kind == Kind::kScript && raw.find("<!--") != std::string_view::npos)
          return std::string_view::npos;
        if (kind == Kind::kShownRaw) util::utf8::append_words(out_.words, raw);
        return close + 1;
      }
    }
    stack_.push_back(id);
    return tag.end;
  }

  std::size_t end_tag(std::size_t lt) {
    Tag tag = read_tag(s_, lt + 2, false);
    if (tag.end == std::string_view::npos) return std::string_view::npos;
    const std::uint8_t id = element_id(tag.name());
    if (id == kUnknown) return std::string_view::npos;
    // Block end tags first close the p and li elements left open inside
    // them ("<ul><li>a</ul>"); any other end tag must close the current node.
    std::size_t k = stack_.size();
    if (is_special(kElements[id].kind)) {
      while (k > 0 && stack_[k - 1] != id &&
             (kElements[stack_[k - 1]].name == "p" ||
              kElements[stack_[k - 1]].kind == Kind::kListItem))
        --k;
    }
    if (k == 0 || stack_[k - 1] != id) return std::string_view::npos;
    if (!flush(lt)) return std::string_view::npos;
    stack_.resize(k - 1);
    return tag.end;
  }

  // A plain "<!-- … -->"; the abrupt and "--!>" forms go the long way.
  std::size_t comment(std::size_t lt) {
    if (s_.compare(lt, 4, "<!--") != 0) return std::string_view::npos;
    const std::size_t body = lt + 4;
    if (s_.compare(body, 1, ">") == 0 || s_.compare(body, 2, "->") == 0)
      return std::string_view::npos;
    const std::size_t close = s_.find("-->", body);
    if (close == std::string_view::npos) return std::string_view::npos;
    const std::size_t bang = s_.find("--!", body);
    if (bang != std::string_view::npos && bang < close) return std::string_view::npos;
    if (!flush(lt)) return std::string_view::npos;
    return close + 3;
  }

  std::string_view s_;
  std::size_t node_begin_ = 0;
  std::vector<std::uint8_t> stack_;
  std::string scratch_;
  Extract out_;
};

}  // namespace

std::optional<Extract> extract_without_tree(std::string_view html) {
  // The parser replaces NUL, controls and ill-formed bytes; leave those to it.
  if (tokenizer::needs_input_repair(html)) return std::nullopt;
  // Markup that the depth limiter would cut parses into another tree.
  if (nesting::limit_depth(html)) return std::nullopt;
  return Pass(html).run();
}

Extract extract_from(const dom::Document& fragment) {
  Extract out;
  const dom::Node& root = fragment.root();
  // While inside a script, style or template: the node just past it. Images
  // in a template still count; only its text is not the article's.
  const dom::Node* hidden_until = nullptr;
  bool hidden = false;
  for (const dom::Node* node = root.first_child(); node != nullptr; node = node->next_in(root)) {
    if (hidden && node == hidden_until) hidden = false;
    if (!hidden && node->is_element()) {
      const std::string& name = node->name();
      if (name == "script" || name == "style" || name == "template") {
        hidden = true;
        hidden_until = node->next_in_skipping_children(root);
      }
    }
    if (node->is_text() && !hidden) util::utf8::append_words(out.words, node->data());
    if (!out.first_img_src && node->is("img")) {
      if (const std::string* src = node->attr("src")) out.first_img_src = *src;
    }
  }
  return out;
}

Extract extract(std::string_view html) {
  if (std::optional<Extract> quick = extract_without_tree(html)) return std::move(*quick);
  return extract_from(dom::parse_fragment(html));
}

}  // namespace html::text
