#include "core/html/in_order.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/html/element_table.h"
#include "core/html/nesting.h"
#include "core/html/tokenizer.h"
#include "core/util/util.h"

namespace html::in_order {
namespace {

// The builder follows the insertion modes up to "in body" and back out
// through "after body"; within the body it takes only the rules that keep
// source order, as the other single passes over the tokens do (html::text,
// the streaming sanitiser). Where the tree builder would reach back into the
// stack, reopen formatting elements, ignore a tag or merge attributes, the
// page is refused.

using dom::Document;
using dom::Node;
using tokenizer::Token;
using tokenizer::TokenType;

enum class Kind : std::uint8_t {
  kBlock,     // closes an open p, then opens
  kPre,       // like kBlock, and drops a line feed right after its start tag
  kList,      // ul, ol: like kBlock, and bounds the li search
  kHeading,   // like kBlock, and closes a heading that is the current node
  kListItem,  // li
  kAnchor,    // a: opens unless another a is open
  kInline,    // any other ordinary element, formatting ones included
  kVoid,      // inserted and closed at once
  kHeadVoid,  // base, link, meta: void, and allowed in the head
  kRule,      // hr: closes an open p, then void
  kRawText,   // iframe: text up to the end tag, references as written
  kScript,    // script, style: the same, and allowed in the head
  kTitle,     // text up to the end tag, references decoded; allowed in the head
};

struct ElementInfo {
  std::string_view name;
  Kind kind;
};

constexpr std::array kElements = {
    ElementInfo{"p", Kind::kBlock},          ElementInfo{"div", Kind::kBlock},
    ElementInfo{"address", Kind::kBlock},    ElementInfo{"article", Kind::kBlock},
    ElementInfo{"aside", Kind::kBlock},      ElementInfo{"blockquote", Kind::kBlock},
    ElementInfo{"center", Kind::kBlock},     ElementInfo{"details", Kind::kBlock},
    ElementInfo{"dir", Kind::kBlock},        ElementInfo{"dl", Kind::kBlock},
    ElementInfo{"fieldset", Kind::kBlock},   ElementInfo{"figcaption", Kind::kBlock},
    ElementInfo{"figure", Kind::kBlock},     ElementInfo{"footer", Kind::kBlock},
    ElementInfo{"header", Kind::kBlock},     ElementInfo{"hgroup", Kind::kBlock},
    ElementInfo{"main", Kind::kBlock},       ElementInfo{"menu", Kind::kBlock},
    ElementInfo{"nav", Kind::kBlock},        ElementInfo{"section", Kind::kBlock},
    ElementInfo{"summary", Kind::kBlock},    ElementInfo{"pre", Kind::kPre},
    ElementInfo{"ul", Kind::kList},          ElementInfo{"ol", Kind::kList},
    ElementInfo{"h1", Kind::kHeading},       ElementInfo{"h2", Kind::kHeading},
    ElementInfo{"h3", Kind::kHeading},       ElementInfo{"h4", Kind::kHeading},
    ElementInfo{"h5", Kind::kHeading},       ElementInfo{"h6", Kind::kHeading},
    ElementInfo{"li", Kind::kListItem},      ElementInfo{"a", Kind::kAnchor},
    ElementInfo{"b", Kind::kInline},         ElementInfo{"big", Kind::kInline},
    ElementInfo{"code", Kind::kInline},      ElementInfo{"em", Kind::kInline},
    ElementInfo{"font", Kind::kInline},      ElementInfo{"i", Kind::kInline},
    ElementInfo{"s", Kind::kInline},         ElementInfo{"small", Kind::kInline},
    ElementInfo{"strike", Kind::kInline},    ElementInfo{"strong", Kind::kInline},
    ElementInfo{"tt", Kind::kInline},        ElementInfo{"u", Kind::kInline},
    ElementInfo{"span", Kind::kInline},      ElementInfo{"abbr", Kind::kInline},
    ElementInfo{"acronym", Kind::kInline},   ElementInfo{"cite", Kind::kInline},
    ElementInfo{"dfn", Kind::kInline},       ElementInfo{"kbd", Kind::kInline},
    ElementInfo{"q", Kind::kInline},         ElementInfo{"samp", Kind::kInline},
    ElementInfo{"sub", Kind::kInline},       ElementInfo{"sup", Kind::kInline},
    ElementInfo{"var", Kind::kInline},       ElementInfo{"mark", Kind::kInline},
    ElementInfo{"time", Kind::kInline},      ElementInfo{"bdi", Kind::kInline},
    ElementInfo{"bdo", Kind::kInline},       ElementInfo{"ins", Kind::kInline},
    ElementInfo{"del", Kind::kInline},       ElementInfo{"label", Kind::kInline},
    ElementInfo{"picture", Kind::kInline},   ElementInfo{"video", Kind::kInline},
    ElementInfo{"audio", Kind::kInline},     ElementInfo{"noscript", Kind::kInline},
    ElementInfo{"br", Kind::kVoid},          ElementInfo{"wbr", Kind::kVoid},
    ElementInfo{"source", Kind::kVoid},      ElementInfo{"track", Kind::kVoid},
    ElementInfo{"embed", Kind::kVoid},       ElementInfo{"area", Kind::kVoid},
    ElementInfo{"img", Kind::kVoid},         ElementInfo{"input", Kind::kVoid},
    ElementInfo{"base", Kind::kHeadVoid},    ElementInfo{"link", Kind::kHeadVoid},
    ElementInfo{"meta", Kind::kHeadVoid},    ElementInfo{"hr", Kind::kRule},
    ElementInfo{"style", Kind::kScript},     ElementInfo{"iframe", Kind::kRawText},
    ElementInfo{"script", Kind::kScript},    ElementInfo{"title", Kind::kTitle},
};
constexpr std::uint8_t kUnknown = kUnknownElement;

std::uint8_t element_id(std::string_view name) { return html::element_id<kElements>(name); }

// Custom and prefixed names ("x-card", "o:p") are never special to the builder.
bool is_custom_name(std::string_view name) {
  return !name.empty() && name[0] >= 'a' && name[0] <= 'z' &&
         name.find_first_of("-:") != std::string_view::npos &&
         name.find_first_of("<\"'=") == std::string_view::npos;
}

bool belongs_in_head(Kind kind) {
  return kind == Kind::kHeadVoid || kind == Kind::kScript || kind == Kind::kTitle;
}

// The rarer tags a head may hold, and those that open a mode of their own.
bool is_unusual_in_head(std::string_view name) {
  return name == "head" || name == "html" || name == "noscript" || name == "template" ||
         name == "basefont" || name == "bgsound" || name == "noframes" || name == "frameset";
}

bool is_special(Kind kind) {
  return kind == Kind::kBlock || kind == Kind::kPre || kind == Kind::kList ||
         kind == Kind::kHeading || kind == Kind::kListItem;
}

// The tree builder's white space (carriage returns are gone by now).
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f'; }

std::size_t leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

enum class Mode : std::uint8_t {
  kInitial,
  kBeforeHtml,
  kBeforeHead,
  kInHead,
  kAfterHead,
  kInBody,
  kAfterBody,
  kAfterAfterBody,
};

class Builder {
 public:
  explicit Builder(std::string_view html) : tokens_(html) {}

  std::optional<Document> run() {
    while (tokens_.next(token_)) {
      if (!process()) return std::nullopt;
    }
    // The end of the input implies whatever of html, head and body is missing.
    while (mode_ < Mode::kInBody) {
      if (!implied_step()) return std::nullopt;
    }
    flush_text();
    return std::move(doc_);
  }

 private:
  struct Open {
    Node* node;
    std::uint8_t id;  // kUnknown for html, head, body and custom names
  };

  // In the body the stack holds html, body, then the body's elements.
  static constexpr std::size_t kFirstInBody = 2;

  Node& current() const { return *stack_.back().node; }
  Kind kind_at(std::size_t k) const {
    return stack_[k].id == kUnknown ? Kind::kInline : kElements[stack_[k].id].kind;
  }

  bool process() {
    const bool after_pre = after_pre_;
    after_pre_ = false;
    if (token_.type == TokenType::Other) return doctype();
    if (!token_.plain) return false;
    switch (token_.type) {
      case TokenType::Text: {
        // The tree builder drops a line feed right after <pre>; a reference
        // to one is a case of its own.
        if (after_pre && token_.data.starts_with("&#")) return false;
        std::string_view data = token_.data;
        if (data.find('&') != std::string_view::npos) {
          decoded_.clear();
          if (!tokenizer::decode_references(decoded_, data, false)) return false;
          data = decoded_;
        }
        if (after_pre && data.starts_with('\n')) data.remove_prefix(1);
        return text(data);
      }
      case TokenType::Comment:
        return comment(token_.data);
      case TokenType::StartTag:
        return start_tag();
      case TokenType::EndTag:
        return end_tag();
      case TokenType::Other:
        break;
    }
    return false;
  }

  // --- Text and comments --------------------------------------------------

  bool text(std::string_view data) {
    while (!data.empty()) {
      const std::size_t space = leading_space(data);
      switch (mode_) {
        case Mode::kInitial:
        case Mode::kBeforeHtml:
        case Mode::kBeforeHead:
          data.remove_prefix(space);  // ignored
          if (!data.empty() && !implied_step()) return false;
          break;
        case Mode::kInHead:
        case Mode::kAfterHead:
          pending_.append(data.substr(0, space));
          data.remove_prefix(space);
          if (!data.empty() && !implied_step()) return false;
          break;
        case Mode::kAfterBody:
        case Mode::kAfterAfterBody:
          // White space goes in by the body's rules; anything else returns to the body.
          if (space < data.size()) mode_ = Mode::kInBody;
          pending_.append(data);
          return true;
        case Mode::kInBody:
          pending_.append(data);
          return true;
      }
    }
    return true;
  }

  // The parser collects text until the next node is inserted or an element
  // closes, wherever that happens; the end tags of body and html do neither.
  void flush_text() {
    if (pending_.empty()) return;
    current().append_child(doc_.create_text(pending_));
    pending_.clear();
  }

  bool comment(std::string_view data) {
    flush_text();
    Node* parent = nullptr;
    switch (mode_) {
      case Mode::kInitial:
      case Mode::kBeforeHtml:
      case Mode::kAfterAfterBody:
        parent = &doc_.root();
        break;
      case Mode::kAfterBody:
        parent = stack_.front().node;  // the html element
        break;
      default:
        parent = &current();
        break;
    }
    parent->append_child(doc_.create_comment(data));
    return true;
  }

  // Only "<!DOCTYPE name ...>" before any element, as the parser keeps just the name.
  bool doctype() {
    if (mode_ != Mode::kInitial) return false;
    const std::string_view s = tokens_.input().substr(token_.begin, token_.end - token_.begin);
    if (s.size() < 11 || !s.starts_with("<!") || !tokenizer::equal_name(s.substr(2, 7), "doctype") ||
        !is_space(s[9]) || !s.ends_with('>'))
      return false;
    std::size_t i = 9;
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t name_begin = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '>') ++i;
    if (i == name_begin) return false;
    std::string name = util::ascii_lower(s.substr(name_begin, i - name_begin));
    if (name != "html") return false;  // other names make a quirks-mode document
    // The document keeps its doctype first, before comments that came earlier.
    doc_.root().insert_before(doc_.create_doctype(name), doc_.root().first_child());
    mode_ = Mode::kBeforeHtml;
    return true;
  }

  // --- Elements -------------------------------------------------------------

  // An element with the current token's attributes as the parser keeps them
  // (or none for an implied one); nothing when a name or value would read
  // otherwise there.
  Node* make_element(std::string_view name, bool implied = false) {
    Node& element = doc_.create_element(name);
    if (implied) return &element;
    std::vector<dom::Attribute>& attributes = element.attributes();
    attributes.reserve(token_.attributes.size());
    for (const tokenizer::RawAttribute& raw : token_.attributes) {
      // Names with the characters of an attribute-name parse error are read
      // differently by the tree builder's tokenizer.
      if (raw.name.find_first_of("\"'<=") != std::string_view::npos) return nullptr;
      if (raw.duplicate) continue;
      dom::Attribute attribute;
      attribute.name = util::ascii_lower(raw.name);
      if (raw.value.find('&') == std::string_view::npos) {
        attribute.value = raw.value;
      } else if (!tokenizer::decode_references(attribute.value, raw.value, true)) {
        return nullptr;
      }
      attributes.push_back(std::move(attribute));
    }
    return &element;
  }

  bool insert(std::uint8_t id, bool open) {
    // Where the depth limiter would drop tags the full parser sees other
    // markup. Its estimate of the depth is the body's stack here, as every
    // close it would imply is one the builder makes; stop short of it.
    if (open && stack_.size() >= nesting::kMaxDepth) return false;
    const std::string_view name = id == kUnknown ? std::string_view(token_.name) : kElements[id].name;
    Node* element = make_element(name);
    if (element == nullptr) return false;
    flush_text();
    current().append_child(*element);
    if (open) {
      stack_.push_back({element, id});
      if (id == p_) ++open_p_;
      if (id == a_) ++open_a_;
    }
    return true;
  }

  // html, head and body, which open a mode.
  bool insert_root_element(std::string_view name, Mode next, bool implied = false) {
    Node* element = make_element(name, implied);
    if (element == nullptr) return false;
    flush_text();
    (stack_.empty() ? doc_.root() : current()).append_child(*element);
    stack_.push_back({element, kUnknown});
    mode_ = next;
    return true;
  }

  void pop() {
    flush_text();
    if (stack_.back().id == p_) --open_p_;
    if (stack_.back().id == a_) --open_a_;
    stack_.pop_back();
  }

  // What the current mode does with a token it has no rule for, short of
  // the body: the missing element is implied and the token read again.
  bool implied_step() {
    switch (mode_) {
      case Mode::kInitial:
        mode_ = Mode::kBeforeHtml;
        return true;
      case Mode::kBeforeHtml:
        return insert_root_element("html", Mode::kBeforeHead, true);
      case Mode::kBeforeHead:
        return insert_root_element("head", Mode::kInHead, true);
      case Mode::kInHead:
        pop();
        mode_ = Mode::kAfterHead;
        return true;
      case Mode::kAfterHead:
        return insert_root_element("body", Mode::kInBody, true);
      default:
        return false;
    }
  }

  bool start_tag() {
    const std::string& name = token_.name;
    for (;;) {
      switch (mode_) {
        case Mode::kInitial:
          mode_ = Mode::kBeforeHtml;
          continue;
        case Mode::kBeforeHtml:
          if (name == "html") return insert_root_element("html", Mode::kBeforeHead);
          break;
        case Mode::kBeforeHead:
          if (name == "html") return false;  // merges attributes into the open one
          if (name == "head") return insert_root_element("head", Mode::kInHead);
          break;
        case Mode::kInHead: {
          const std::uint8_t id = element_id(name);
          if (id != kUnknown && belongs_in_head(kElements[id].kind))
            return element(id, kElements[id].kind);
          if (is_unusual_in_head(name)) return false;
          break;
        }
        case Mode::kAfterHead: {
          if (name == "body") return insert_root_element("body", Mode::kInBody);
          // Head elements here go back into the head.
          const std::uint8_t id = element_id(name);
          if (is_unusual_in_head(name) || (id != kUnknown && belongs_in_head(kElements[id].kind)))
            return false;
          break;
        }
        case Mode::kInBody: {
          const std::uint8_t id = element_id(name);
          if (id == kUnknown) return is_custom_name(name) && element(kUnknown, Kind::kInline);
          return element(id, kElements[id].kind);
        }
        case Mode::kAfterBody:
        case Mode::kAfterAfterBody:
          if (name == "html") return false;
          mode_ = Mode::kInBody;
          continue;
      }
      // "Anything else" before the body: imply what is missing and read the tag again.
      const Mode before = mode_;
      if (!implied_step() || mode_ == before) return false;
    }
  }

  bool close_p() {
    if (open_p_ == 0) return true;
    // Nothing on the stack bounds "p in button scope", so it is "p open"; it
    // closes in source order only as the current node.
    if (stack_.back().id != p_) return false;
    pop();
    return true;
  }

  bool close_list_item() {
    // The body ends the search, as a special element.
    for (std::size_t k = stack_.size(); k > kFirstInBody; --k) {
      const Kind kind = kind_at(k - 1);
      if (kind == Kind::kListItem) {
        // What lies above it is closed first, which keeps order only for p.
        for (std::size_t above = k; above < stack_.size(); ++above)
          if (stack_[above].id != p_) return false;
        while (stack_.size() >= k) pop();
        return true;
      }
      if (kind == Kind::kList) return true;
      const std::uint8_t id = stack_[k - 1].id;
      if (is_special(kind) && id != p_ && id != div_ && id != address_) return false;
    }
    return true;
  }

  // A start tag in the body, or one of the head's elements in the head.
  bool element(std::uint8_t id, Kind kind) {
    switch (kind) {
      case Kind::kBlock:
      case Kind::kPre:
      case Kind::kList:
        if (!close_p()) return false;
        break;
      case Kind::kHeading:
        if (!close_p()) return false;
        if (stack_.size() > kFirstInBody && kind_at(stack_.size() - 1) == Kind::kHeading) pop();
        break;
      case Kind::kListItem:
        if (!close_list_item() || !close_p()) return false;
        break;
      case Kind::kAnchor:
        if (open_a_ > 0) return false;  // the adoption agency closes it
        break;
      case Kind::kInline:
        break;
      case Kind::kVoid:
      case Kind::kHeadVoid:
        return insert(id, false);
      case Kind::kRule:
        return close_p() && insert(id, false);
      case Kind::kRawText:
      case Kind::kScript:
      case Kind::kTitle:
        return raw_text(id, kind);
    }
    if (!insert(id, true)) return false;
    after_pre_ = kind == Kind::kPre;
    return true;
  }

  // The text of a raw-text or title element, which must end with a plain
  // "</name>" before the input does.
  bool raw_text(std::uint8_t id, Kind kind) {
    if (!insert(id, true)) return false;
    const std::string_view name = kElements[id].name;
    tokens_.raw_text_until(name);
    if (!tokens_.next(token_) || !token_.plain || token_.type != TokenType::Text) return false;
    if (!token_.data.empty()) {
      std::string_view data = token_.data;
      if (kind == Kind::kTitle && data.find('&') != std::string_view::npos) {
        decoded_.clear();
        if (!tokenizer::decode_references(decoded_, data, false)) return false;
        data = decoded_;
      }
      pending_.assign(data);
    }
    if (!tokens_.next(token_) || token_.type != TokenType::EndTag ||
        token_.end != token_.begin + name.size() + 3)
      return false;
    pop();
    return true;
  }

  bool end_tag() {
    if (!token_.attributes.empty() || token_.self_closing) return false;
    const std::string& name = token_.name;
    for (;;) {
      switch (mode_) {
        case Mode::kInitial:
          mode_ = Mode::kBeforeHtml;
          continue;
        case Mode::kBeforeHtml:
        case Mode::kBeforeHead:
        case Mode::kAfterHead:
          if (name != "head" && name != "body" && name != "html") return false;  // ignored
          if (mode_ == Mode::kAfterHead && name == "head") return false;
          break;
        case Mode::kInHead:
          if (name == "head") {
            pop();
            mode_ = Mode::kAfterHead;
            return true;
          }
          if (name != "body" && name != "html") return false;
          break;
        case Mode::kInBody:
          if (name == "body" || name == "html") {
            // Neither closes anything: text that follows still goes in the current node.
            mode_ = name == "body" ? Mode::kAfterBody : Mode::kAfterAfterBody;
            return true;
          }
          return body_end_tag();
        case Mode::kAfterBody:
          if (name == "html") {
            mode_ = Mode::kAfterAfterBody;
            return true;
          }
          return false;
        case Mode::kAfterAfterBody:
          return false;
      }
      const Mode before = mode_;
      if (!implied_step() || mode_ == before) return false;
    }
  }

  bool body_end_tag() {
    const std::string& name = token_.name;
    const std::uint8_t id = element_id(name);
    if (id == kUnknown && !is_custom_name(name)) return false;
    const Kind kind = id == kUnknown ? Kind::kInline : kElements[id].kind;
    if (kind == Kind::kVoid || kind == Kind::kHeadVoid || kind == Kind::kRule) return false;
    // Block end tags first close the p and li elements left open inside
    // them ("<ul><li>a</ul>"); any other end tag must close the current node.
    std::size_t k = stack_.size();
    const auto matches = [&](std::size_t at) { return stack_[at].node->name() == name; };
    if (is_special(kind)) {
      while (k > kFirstInBody && !matches(k - 1) &&
             (stack_[k - 1].id == p_ || kind_at(k - 1) == Kind::kListItem))
        --k;
    }
    if (k <= kFirstInBody || !matches(k - 1)) return false;
    while (stack_.size() >= k) pop();
    return true;
  }

  const std::uint8_t p_ = element_id("p");
  const std::uint8_t a_ = element_id("a");
  const std::uint8_t div_ = element_id("div");
  const std::uint8_t address_ = element_id("address");

  tokenizer::Tokenizer tokens_;
  Token token_;
  Document doc_;
  // html, head (while open) or body, then the body's open elements.
  std::vector<Open> stack_;
  Mode mode_ = Mode::kInitial;
  std::string pending_;  // text for the current node, not yet inserted
  std::string decoded_;
  std::size_t open_p_ = 0;
  std::size_t open_a_ = 0;
  bool after_pre_ = false;
};

}  // namespace

std::optional<dom::Document> build_document(std::string_view html) {
  // The parser replaces NUL, controls and ill-formed bytes, and skips a byte
  // order mark; leave those to it.
  if (tokenizer::needs_input_repair(html) || html.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (html.find('\r') != std::string_view::npos) {
    const std::string normalized = tokenizer::normalize_newlines(html);
    return Builder(normalized).run();
  }
  return Builder(html).run();
}

}  // namespace html::in_order
