#include "core/html/in_order.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/html/body_order.h"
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

using body_order::Element;
using body_order::Kind;

bool belongs_in_head(Kind kind) {
  return kind == Kind::kHeadVoid || kind == Kind::kScript || kind == Kind::kStyle ||
         kind == Kind::kTitle;
}

// The rarer tags a head may hold, and those that open a mode of their own.
bool is_unusual_in_head(std::string_view name) {
  return name == "head" || name == "html" || name == "noscript" || name == "template" ||
         name == "basefont" || name == "bgsound" || name == "noframes" || name == "frameset";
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
      if (!process() || failed_) return std::nullopt;
    }
    // The end of the input implies whatever of html, head and body is missing.
    while (mode_ < Mode::kInBody) {
      if (!implied_step()) return std::nullopt;
    }
    flush_text();
    if (failed_) return std::nullopt;
    // Where tables may have led the depth limiter's estimate astray, ask it
    // whether it would cut the page.
    if (body_.peak() >= nesting::kMaxDepth && nesting::limit_depth(tokens_.input()))
      return std::nullopt;
    return std::move(doc_);
  }

 private:
  // In the body the stack holds html, body, then the body's elements, which
  // body_ follows.
  static constexpr std::size_t kFirstInBody = 2;

  Node& current() const { return *stack_.back(); }

  bool process() {
    const bool after_pre = after_pre_;
    after_pre_ = false;
    if (token_.cut_off) return true;  // the parser drops it, and the input ends with it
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
    if (!body_.empty() && !body_.takes_text(body_order::is_space(pending_))) failed_ = true;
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
        parent = stack_.front();  // the html element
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
    if (s.size() < 11 || !s.starts_with("<!") ||
        !tokenizer::equal_name(s.substr(2, 7), "doctype") || !is_space(s[9]) || !s.ends_with('>'))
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
    // The depth limiter keeps only the first attributes of such a tag.
    if (token_.attributes.size() > nesting::kMaxAttributes) return nullptr;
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

  bool insert(Element e, bool open, bool implied = false) {
    // Where the depth limiter would drop tags the full parser sees other
    // markup. Its estimate of the depth is the body's stack here, as every
    // close it would imply is one the builder makes; stop short of it.
    if (open && stack_.size() >= nesting::kMaxDepth) return false;
    const std::string_view name =
        e.id == body_order::kCustom ? std::string_view(token_.name) : body_order::name_of(e.id);
    Node* element = make_element(name, implied);
    if (element == nullptr) return false;
    flush_text();
    current().append_child(*element);
    if (open) {
      stack_.push_back(element);
      if (mode_ == Mode::kInBody) body_.push(e, name);
    }
    return true;
  }

  // html, head and body, which open a mode.
  bool insert_root_element(std::string_view name, Mode next, bool implied = false) {
    Node* element = make_element(name, implied);
    if (element == nullptr) return false;
    flush_text();
    (stack_.empty() ? doc_.root() : current()).append_child(*element);
    stack_.push_back(element);
    mode_ = next;
    return true;
  }

  void pop() {
    flush_text();
    if (!body_.empty() && stack_.size() == body_.size() + kFirstInBody) body_.pop();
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
          const std::optional<Element> e = body_order::classify(name);
          if (e && belongs_in_head(e->kind)) return head_element(*e);
          if (is_unusual_in_head(name)) return false;
          break;
        }
        case Mode::kAfterHead: {
          if (name == "body") return insert_root_element("body", Mode::kInBody);
          // Head elements here go back into the head.
          const std::optional<Element> e = body_order::classify(name);
          if (is_unusual_in_head(name) || (e && belongs_in_head(e->kind))) return false;
          break;
        }
        case Mode::kInBody: {
          const std::optional<Element> e = body_order::classify(name);
          return e && body_element(*e);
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

  bool head_element(Element e) {
    if (body_order::is_raw_text(e.kind)) return raw_text(e);
    return insert(e, false);
  }

  // A start tag in the body, as body_ reads it.
  bool body_element(Element e) {
    const std::optional<body_order::Step> step = body_.start_tag(e);
    if (!step) return false;
    for (std::size_t k = 0; k < step->close; ++k) pop();
    for (std::uint8_t k = 0; k < step->implied_count; ++k)
      if (!insert(step->implied[k], true, true)) return false;
    if (body_order::is_raw_text(e.kind)) return raw_text(e);
    if (body_order::is_void(e.kind)) return insert(e, false);
    if (!insert(e, true)) return false;
    after_pre_ = e.kind == Kind::kPre;
    return true;
  }

  // The text of a raw-text or title element, which must end with a plain
  // "</name>" before the input does.
  bool raw_text(Element e) {
    if (!insert(e, true)) return false;
    const std::string_view name = body_order::name_of(e.id);
    tokens_.raw_text_until(name);
    if (!tokens_.next(token_) || !token_.plain || token_.type != TokenType::Text) return false;
    if (!token_.data.empty()) {
      std::string_view data = token_.data;
      if (e.kind == Kind::kTitle && data.find('&') != std::string_view::npos) {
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
            // Inside a table both are ignored.
            if (body_.in_table()) return false;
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
    const std::optional<Element> e = body_order::classify(token_.name);
    if (!e) return false;
    const std::optional<body_order::Step> step = body_.end_tag(*e, token_.name);
    if (!step) return false;
    for (std::size_t k = 0; k < step->close; ++k) pop();
    return true;
  }

  tokenizer::Tokenizer tokens_;
  Token token_;
  Document doc_;
  // html, head (while open) or body, then the body's open elements.
  std::vector<Node*> stack_;
  body_order::Stack body_;
  Mode mode_ = Mode::kInitial;
  std::string pending_;  // text for the current node, not yet inserted
  std::string decoded_;
  bool after_pre_ = false;
  bool failed_ = false;  // text went where the tree builder would move it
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
