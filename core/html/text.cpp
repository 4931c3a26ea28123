#include "core/html/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/html/dom.h"
#include "core/html/element_table.h"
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
constexpr std::uint8_t kUnknown = kUnknownElement;

std::uint8_t element_id(std::string_view name) { return html::element_id<kElements>(name); }

// Elements that stay within a line of text, as browsers lay them out: text
// on both sides of their tags runs on without a space ("<a>link</a>." reads
// "link."). Any other tag parts the words around it.
bool is_phrasing(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "a",    "abbr", "acronym", "b",  "bdi", "bdo",  "big",    "cite", "code",  "data",
      "del",  "dfn",  "em",      "font", "i", "ins",  "kbd",    "label", "mark", "q",
      "ruby", "rp",   "rt",      "s",  "samp", "small", "span", "strike", "strong", "sub",
      "sup",  "time", "tt",      "u",  "var", "wbr",
  };
  for (const std::string_view known : kNames)
    if (known == name) return true;
  return false;
}

// The words of a run of text nodes: one space where the text or a parting
// tag has white space, none between text nodes that touch.
class Words {
 public:
  explicit Words(std::string& out) : out_(out) {}
  void part() { parted_ = true; }
  void add(std::string_view text) {
    if (text.empty()) return;
    std::size_t first = 0;
    const bool leading = util::utf8::is_white_space(util::utf8::decode(text, first));
    std::size_t last = text.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    const bool trailing = util::utf8::is_white_space(util::utf8::decode(text, last));
    if (out_.empty() || parted_ || leading) {
      // append_words puts the one space before its first word itself.
      const std::size_t before = out_.size();
      util::utf8::append_words(out_, text);
      if (out_.size() == before) parted_ = true;
      else parted_ = trailing;
      return;
    }
    scratch_.clear();
    util::utf8::append_words(scratch_, text);
    out_ += scratch_;
    parted_ = trailing || scratch_.empty();
  }

 private:
  std::string& out_;
  std::string scratch_;
  bool parted_ = false;
};

bool is_special(Kind kind) {
  return kind == Kind::kBlock || kind == Kind::kList || kind == Kind::kHeading ||
         kind == Kind::kListItem;
}

using tokenizer::Token;
using tokenizer::TokenType;

class Pass {
 public:
  // The words never outgrow the markup: each space between nodes stands for
  // at least a tag or a space that is dropped.
  explicit Pass(std::string_view s) : tokens_(s) { out_.words.reserve(s.size()); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  std::optional<Extract> run() {
    while (tokens_.next(token_)) {
      if (!token_.plain) return std::nullopt;
      switch (token_.type) {
        case TokenType::Text:
          if (!text(token_.data)) return std::nullopt;
          break;
        case TokenType::Comment:
          break;
        case TokenType::StartTag:
          if (!start_tag()) return std::nullopt;
          break;
        case TokenType::EndTag:
          if (!end_tag()) return std::nullopt;
          break;
        case TokenType::Other:
          return std::nullopt;
      }
    }
    return std::move(out_);
  }

 private:
  bool text(std::string_view raw) {
    if (raw.find('&') == std::string_view::npos) {
      words_.add(raw);
      return true;
    }
    scratch_.clear();
    if (!tokenizer::decode_references(scratch_, raw, false)) return false;
    words_.add(scratch_);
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

  bool start_tag() {
    const std::uint8_t id = element_id(token_.name);
    if (id == kUnknown) return false;
    if (!is_phrasing(kElements[id].name)) words_.part();
    const Kind kind = kElements[id].kind;
    switch (kind) {
      case Kind::kBlock:
      case Kind::kList:
        if (!close_p()) return false;
        break;
      case Kind::kHeading:
        if (!close_p()) return false;
        if (!stack_.empty() && top_kind() == Kind::kHeading) stack_.pop_back();
        break;
      case Kind::kListItem:
        if (!close_list_item() || !close_p()) return false;
        break;
      case Kind::kAnchor:
        if (is_open(id)) return false;
        break;
      case Kind::kFormatting:
      case Kind::kInline:
        break;
      case Kind::kRule:
        return close_p();
      case Kind::kVoid:
        return true;
      case Kind::kImage:
        return image();
      case Kind::kHiddenRaw:
      case Kind::kScript:
      case Kind::kShownRaw:
        return raw_text(kind);
    }
    stack_.push_back(id);
    return true;
  }

  bool image() {
    if (out_.first_img_src) return true;
    for (const tokenizer::RawAttribute& attribute : token_.attributes) {
      if (attribute.duplicate || !tokenizer::equal_name(attribute.name, "src")) continue;
      if (attribute.value.find('\r') != std::string_view::npos) return false;
      std::string src;
      if (!tokenizer::decode_references(src, attribute.value, true)) return false;
      out_.first_img_src = std::move(src);
      return true;
    }
    return true;
  }

  // The raw text after a script, style or iframe start tag, which must end
  // with a plain "</name>".
  bool raw_text(Kind kind) {
    const std::string name = token_.name;
    tokens_.raw_text_until(name);
    if (!tokens_.next(token_) || !token_.plain) return false;
    if (kind == Kind::kShownRaw) words_.add(token_.data);
    words_.part();
    if (!tokens_.next(token_)) return false;  // the element ends with the input
    return token_.type == TokenType::EndTag && token_.end == token_.begin + name.size() + 3;
  }

  bool end_tag() {
    const std::uint8_t id = element_id(token_.name);
    if (id == kUnknown) return false;
    if (!is_phrasing(kElements[id].name)) words_.part();
    // Block end tags first close the p and li elements left open inside
    // them ("<ul><li>a</ul>"); any other end tag must close the current node.
    std::size_t k = stack_.size();
    if (is_special(kElements[id].kind)) {
      while (k > 0 && stack_[k - 1] != id &&
             (kElements[stack_[k - 1]].name == "p" ||
              kElements[stack_[k - 1]].kind == Kind::kListItem))
        --k;
    }
    if (k == 0 || stack_[k - 1] != id) return false;
    stack_.resize(k - 1);
    return true;
  }

  tokenizer::Tokenizer tokens_;
  Token token_;
  std::vector<std::uint8_t> stack_;
  std::string scratch_;
  Extract out_;
  Words words_{out_.words};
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
  Words words(out.words);
  const dom::Node* last_text = nullptr;
  const auto contains = [](const dom::Node& outer, const dom::Node& inner) {
    for (const dom::Node* at = inner.parent(); at != nullptr; at = at->parent())
      if (at == &outer) return true;
    return false;
  };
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
    if (node->is_element() && !is_phrasing(node->name())) words.part();
    if (node->is_text() && !hidden) {
      // The elements closed since the last text part the words as their start tags do.
      for (const dom::Node* up = last_text ? last_text->parent() : nullptr;
           up != nullptr && !contains(*up, *node); up = up->parent())
        if (up->is_element() && !is_phrasing(up->name())) words.part();
      words.add(node->data());
      last_text = node;
    }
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
