#include "core/html/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/html/body_order.h"
#include "core/html/dom.h"
#include "core/html/nesting.h"
#include "core/html/tokenizer.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace html::text {
namespace {

// The single pass follows the HTML5 tokenizer exactly and the tree builder
// only where html::body_order finds it keeps source order: every start tag it
// accepts inserts an element and every end tag it accepts closes elements
// from the top, so each accepted tag or comment ends the text node before it.
// Whatever else the builder would do stops the pass.

// Elements that stay within a line of text, as browsers lay them out: text
// on both sides of their tags runs on without a space ("<a>link</a>." reads
// "link."). Any other tag parts the words around it.
bool is_phrasing(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "a",      "abbr",   "acronym", "b",   "bdi",  "bdo", "big",  "cite",  "code",
      "data",   "del",    "dfn",     "em",  "font", "i",   "ins",  "kbd",   "label",
      "mark",   "q",      "ruby",    "rp",  "rt",   "s",   "samp", "small", "span",
      "strike", "strong", "sub",     "sup", "time", "tt",  "u",    "var",   "wbr",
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
      if (out_.size() == before)
        parted_ = true;
      else
        parted_ = trailing;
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

using body_order::Kind;
using tokenizer::Token;
using tokenizer::TokenType;

class Pass {
 public:
  // The words never outgrow the markup: each space between nodes stands for
  // at least a tag or a space that is dropped.
  explicit Pass(std::string_view s) : tokens_(s) { out_.words.reserve(s.size()); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  std::size_t peak() const { return stack_.peak(); }

  std::optional<Extract> run() {
    while (tokens_.next(token_)) {
      if (!token_.plain) {
        if (token_.cut_off) break;  // the tree builder drops it
        return std::nullopt;
      }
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
    if (raw.find('&') != std::string_view::npos) {
      scratch_.clear();
      if (!tokenizer::decode_references(scratch_, raw, false)) return false;
      raw = scratch_;
    }
    if (!stack_.takes_text(body_order::is_space(raw))) return false;
    words_.add(raw);
    return true;
  }

  void close(std::size_t count) {
    for (; count > 0; --count) stack_.pop();
  }

  bool start_tag() {
    const std::optional<body_order::Element> element = body_order::classify(token_.name);
    if (!element || element->id == body_order::kCustom) return false;
    if (!is_phrasing(token_.name)) words_.part();
    const std::optional<body_order::Step> step = stack_.start_tag(*element);
    if (!step) return false;
    close(step->close);
    for (std::uint8_t k = 0; k < step->implied_count; ++k) {
      if (stack_.size() >= nesting::kMaxDepth) return false;
      stack_.push(step->implied[k], {});
    }
    switch (element->kind) {
      case Kind::kTitle:
        return false;
      case Kind::kStyle:
      case Kind::kScript:
      case Kind::kFrame:
        return raw_text(element->kind);
      default:
        break;
    }
    if (body_order::is_void(element->kind)) return element->id != img_ || image();
    stack_.push(*element, token_.name);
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
    if (kind == Kind::kFrame) words_.add(token_.data);
    words_.part();
    if (!tokens_.next(token_)) return false;  // the element ends with the input
    return token_.type == TokenType::EndTag && token_.end == token_.begin + name.size() + 3;
  }

  bool end_tag() {
    const std::optional<body_order::Element> element = body_order::classify(token_.name);
    if (!element || element->id == body_order::kCustom) return false;
    if (!is_phrasing(token_.name)) words_.part();
    const std::optional<body_order::Step> step = stack_.end_tag(*element, token_.name);
    if (!step) return false;
    close(step->close);
    return true;
  }

  const std::uint8_t img_ = body_order::classify("img")->id;
  tokenizer::Tokenizer tokens_;
  Token token_;
  body_order::Stack stack_;
  std::string scratch_;
  Extract out_;
  Words words_{out_.words};
};

}  // namespace

std::optional<Extract> extract_without_tree(std::string_view html) {
  // The parser replaces NUL, controls and ill-formed bytes; leave those to it.
  if (tokenizer::needs_input_repair(html)) return std::nullopt;
  Pass pass(html);
  std::optional<Extract> out = pass.run();
  // Markup that the depth limiter would cut parses into another tree; the
  // limiter's estimate cannot go deeper than the pass's stack reached.
  if (out && pass.peak() >= nesting::kMaxDepth && nesting::limit_depth(html)) return std::nullopt;
  return out;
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
