/*
 * Compiles selector text into a flat list of steps, one per compound selector, and matches them
 * against a tree with bit masks. Parser lays the steps of all comma-separated selectors in a row,
 * and Selector::compile records in last_mask which steps end a selector. Program::step derives an
 * element's Frame from its parent's, so ancestors must come before descendants: frame_of does this
 * along one chain of parents, walk over a subtree with a stack of frames. An element matches when
 * its reach shares a bit with last_mask.
 */
#include "core/html/selector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/util/utf8.h"
#include "core/util/util.h"

namespace html::selector {

// The types Selector::Program holds: a named namespace, since a member of a type
// with external linkage must not have a type of an unnamed one.
namespace detail {

constexpr std::size_t kMaxSteps = 64;  // one bit each in the match masks

enum class Combinator : std::uint8_t { Descendant, Child };
enum class Op : std::uint8_t { Exists, Equals, Includes, Prefix, Suffix, Substring, DashMatch };

struct AttributeTest {
  std::string name;        // as written, for foreign elements
  std::string name_lower;  // for HTML elements
  Op op = Op::Exists;
  std::string value;
};

struct Step {
  std::optional<std::string> type;  // as written; nothing for "*" or none
  std::string type_lower;
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<AttributeTest> attributes;
  Combinator combinator = Combinator::Descendant;  // to the previous step
  bool first = false;                              // first compound of a complex selector
  bool last = false;
};

// Bit j of `reach` says that steps 0..j of some complex selector match a chain
// ending at this element; `ancestors` ORs `reach` over this element and all
// its ancestors. A child's masks follow from its parent's alone.
struct Frame {
  std::uint64_t reach = 0;
  std::uint64_t ancestors = 0;
};

}  // namespace detail

using namespace detail;

namespace {

using util::ascii_lower;

// CSS white space and HTML's ASCII white space are the same five characters.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Bytes from 0x80 up count as name characters, so non-ASCII UTF-8 text passes through without
// being decoded. The cast matters where char is signed: such bytes would be negative and fail the
// comparison.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Works with one cursor, pos_, that only moves forward. It holds a view, so the text must outlive
// it, while the steps it returns own their strings. peek() has no bounds check, so at_end() must
// be ruled out first.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The outer loop takes one complex selector per round, the inner one a compound per round. Both
  // require a compound, so empty text, "a,,b" and a trailing comma or ">" are errors. "ul > li, b"
  // yields ul (first), li (Child, last) and b (first and last).
  Result<std::vector<Step>> parse() {
    std::vector<Step> steps;
    for (;;) {
      skip_ws();
      bool first = true;
      for (;;) {
        Step step;
        TRY(compound(step));
        step.first = first;
        // On a first step pending_ may be left over from the selector before the comma, so it is
        // not used there.
        if (!first) step.combinator = pending_;
        first = false;
        steps.push_back(std::move(step));
        // Counts the steps of the whole list, right after the push, so indexes stay within 0 to 63
        // and the shifts that build the masks stay defined.
        if (steps.size() > kMaxSteps) return fail("more than 64 compound selectors");
        const bool spaced = skip_ws();
        if (at_end() || peek() == ',') break;
        if (peek() == '>') {
          ++pos_;
          skip_ws();
          pending_ = Combinator::Child;
        } else if (spaced) {
          pending_ = Combinator::Descendant;
        } else {
          return unexpected();
        }
      }
      steps.back().last = true;
      if (at_end()) return steps;
      ++pos_;  // ','
    }
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  bool skip_ws() {
    const std::size_t start = pos_;
    while (!at_end() && is_ws(peek())) ++pos_;
    return pos_ > start;
  }

  Error fail(std::string_view what) const {
    return Error::invalid_rule("selector \"" + std::string(s_) + "\": " + std::string(what));
  }

  Error unexpected() const {
    if (at_end()) return fail("unexpected end");
    const char c = peek();
    if (c == ':') return fail("pseudo-classes are not supported");
    if (c == '+' || c == '~') return fail("sibling combinators are not supported");
    if (c == '|') return fail("namespaces are not supported");
    return fail("unexpected '" + std::string(1, c) + "' at offset " + std::to_string(pos_));
  }

  // A backslash escape; `pos_` is just past the backslash.
  Result<void> escape(std::string& out) {
    if (at_end() || peek() == '\n') return fail("bad escape");
    if (hex_value(peek()) < 0) {
      out += s_[pos_++];
      return error::ok();
    }
    // At most six digits are read, so the value cannot overflow. One white space after the digits
    // belongs to the escape and ends it: "\31 23" gives the character 1 and then 23.
    char32_t cp = 0;
    for (int n = 0; n < 6 && !at_end() && hex_value(peek()) >= 0; ++n, ++pos_)
      cp = cp * 16 + static_cast<char32_t>(hex_value(peek()));
    if (!at_end() && is_ws(peek())) ++pos_;
    // Surrogates and values past 0x10FFFF have no UTF-8 encoding; zero is replaced along with
    // them.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = util::utf8::kReplacement;
    util::utf8::append(out, cp);
    return error::ok();
  }

  // Name characters and escapes; `ident` also refuses a leading digit.
  Result<std::string> name(bool ident) {
    std::string out;
    const std::size_t start = pos_;
    while (!at_end()) {
      if (peek() == '\\') {
        ++pos_;
        TRY(escape(out));
      } else if (is_name_char(peek())) {
        out += s_[pos_++];
      } else {
        break;
      }
    }
    if (pos_ == start) return unexpected();
    // The check reads the source and not the decoded name, so an escaped digit may lead: ".\31 a"
    // is the class 1a, while ".1a" fails. Ids are read with ident false, hence "#1a" is accepted.
    if (ident && s_[start] != '\\') {
      const char c0 = s_[start];
      const char c1 = start + 1 < s_.size() ? s_[start + 1] : '\0';
      if ((c0 >= '0' && c0 <= '9') || (c0 == '-' && c1 >= '0' && c1 <= '9') ||
          (c0 == '-' && pos_ == start + 1))
        return fail("invalid name at offset " + std::to_string(start));
    }
    return out;
  }

  Result<std::string> quoted() {
    const char quote = s_[pos_++];
    std::string out;
    while (!at_end() && peek() != quote) {
      if (peek() == '\n') return fail("line break in string");
      if (peek() == '\\') {
        ++pos_;
        if (!at_end() && peek() == '\n') {
          ++pos_;
          continue;
        }
        TRY(escape(out));
      } else {
        out += s_[pos_++];
      }
    }
    if (at_end()) return fail("unterminated string");
    ++pos_;
    return out;
  }

  Result<void> attribute(Step& step) {
    ++pos_;  // '['
    skip_ws();
    AttributeTest test;
    test.name = TRY(name(true));
    test.name_lower = ascii_lower(test.name);
    skip_ws();
    if (at_end()) return unexpected();
    if (peek() != ']') {
      static constexpr std::pair<char, Op> kOps[] = {{'~', Op::Includes},
                                                     {'^', Op::Prefix},
                                                     {'$', Op::Suffix},
                                                     {'*', Op::Substring},
                                                     {'|', Op::DashMatch}};
      if (peek() == '=') {
        test.op = Op::Equals;
        ++pos_;
      } else {
        // The operator character counts only with "=" right behind it. If no entry fits, op is
        // still Exists and the text is rejected.
        for (const auto& [c, op] : kOps) {
          if (peek() == c && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=') {
            test.op = op;
            pos_ += 2;
            break;
          }
        }
        if (test.op == Op::Exists) return unexpected();
      }
      skip_ws();
      if (at_end()) return unexpected();
      if (peek() == '"' || peek() == '\'')
        test.value = TRY(quoted());
      else
        test.value = TRY(name(true));
      skip_ws();
      if (at_end() || peek() != ']') {
        if (!at_end() && is_name_char(peek())) return fail("attribute flags are not supported");
        return unexpected();
      }
    }
    ++pos_;  // ']'
    step.attributes.push_back(std::move(test));
    return error::ok();
  }

  // Reads a type or "*", which must come first, then #id, .class and [attr] parts in whatever
  // order. It stops at the first other character and leaves that for parse() to judge.
  Result<void> compound(Step& step) {
    bool any = false;
    if (!at_end() && peek() == '*') {
      ++pos_;
      any = true;
    } else if (!at_end() && (is_name_char(peek()) || peek() == '\\')) {
      step.type = TRY(name(true));
      step.type_lower = ascii_lower(*step.type);
      any = true;
    }
    if (!at_end() && peek() == '|') return unexpected();
    while (!at_end()) {
      const char c = peek();
      if (c == '#') {
        ++pos_;
        step.ids.push_back(TRY(name(false)));
      } else if (c == '.') {
        ++pos_;
        step.classes.push_back(TRY(name(true)));
      } else if (c == '[') {
        TRY(attribute(step));
      } else {
        break;
      }
      any = true;
    }
    // An empty step would have no conditions and so match every element.
    if (!any) return unexpected();
    return error::ok();
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  Combinator pending_ = Combinator::Descendant;
};

// Compares whole tokens: "b" is in "a b" but not in "ab". An empty token is refused up front
// because a list with trailing white space yields an empty slice at its end, which would equal it.
bool has_token(std::string_view list, std::string_view token) {
  if (token.empty()) return false;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_ws(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !is_ws(list[j])) ++j;
    if (list.substr(i, j - i) == token) return true;
    i = j;
  }
  return false;
}

// HTML elements are looked up by the lower-cased name, others by the name as written, so [viewBox]
// keeps its capital on an SVG element. A missing attribute fails even where an empty value would
// pass.
bool attribute_matches(const AttributeTest& t, const dom::Node& e) {
  const std::string* v = e.attr(e.ns() == dom::Namespace::Html ? t.name_lower : t.name);
  if (!v) return false;
  const std::string_view value = *v;
  const std::string_view want = t.value;
  switch (t.op) {
    case Op::Exists:
      return true;
    case Op::Equals:
      return value == want;
    case Op::Includes:
      for (char c : want)
        if (is_ws(c)) return false;
      return has_token(value, want);
    // An empty string is a prefix, suffix and part of everything, so without the empty() test
    // [a^=""] would match each element that has the attribute.
    case Op::Prefix:
      return !want.empty() && value.starts_with(want);
    case Op::Suffix:
      return !want.empty() && value.ends_with(want);
    case Op::Substring:
      return !want.empty() && value.find(want) != std::string_view::npos;
    // "en" accepts "en" and "en-US" but not "english". Comparing the sizes first keeps the index
    // in range.
    case Op::DashMatch:
      return value == want ||
             (value.size() > want.size() && value.starts_with(want) && value[want.size()] == '-');
  }
  return false;
}

bool compound_matches(const Step& s, const dom::Node& e) {
  if (s.type) {
    if (e.ns() == dom::Namespace::Html ? e.name() != s.type_lower : e.name() != *s.type)
      return false;
  }
  for (const std::string& id : s.ids) {
    const std::string* v = e.attr("id");
    if (!v || *v != id) return false;
  }
  for (const std::string& c : s.classes) {
    const std::string* v = e.attr("class");
    if (!v || !has_token(*v, c)) return false;
  }
  for (const AttributeTest& t : s.attributes)
    if (!attribute_matches(t, e)) return false;
  return true;
}

}  // namespace

struct Selector::Program {
  std::vector<Step> steps;
  // Bit j is set when step j ends a complex selector: 0b101 for "a, b c".
  std::uint64_t last_mask = 0;

  // Bit j needs the element to match step j itself and, unless that step is first, bit j-1 from
  // the parent: in reach for ">", in ancestors for white space. With "div > p", a div gets reach
  // 0b01 and its child p 0b10. A p in a span in that div gets 0, as the span's reach is 0; "div p"
  // would match it, since the span's ancestors still hold 0b01.
  Frame step(const Frame& parent, const dom::Node& e) const {
    Frame f;
    for (std::size_t j = 0; j < steps.size(); ++j) {
      const Step& s = steps[j];
      if (!s.first) {
        const std::uint64_t need = std::uint64_t{1} << (j - 1);
        const std::uint64_t have =
            s.combinator == Combinator::Child ? parent.reach : parent.ancestors;
        if (!(have & need)) continue;
      }
      if (compound_matches(s, e)) f.reach |= std::uint64_t{1} << j;
    }
    f.ancestors = parent.ancestors | f.reach;
    return f;
  }

  // The frame of `node` from the root of its tree down.
  Frame frame_of(const dom::Node& node) const {
    std::vector<const dom::Node*> chain;
    for (const dom::Node* n = &node; n; n = n->parent())
      if (n->is_element()) chain.push_back(n);
    Frame f;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) f = step(f, **it);
    return f;
  }

  // Calls `emit` for each matching descendant of `root` in document order
  // until it returns false.
  template <class Emit>
  void walk(const dom::Node& root, Emit&& emit) const {
    // frames.back() belongs to the parent of n. Starting from the root's own frame lets the root
    // and its ancestors satisfy the left parts of a selector.
    std::vector<Frame> frames{root.is_element() ? frame_of(root) : Frame{}};
    dom::Node* n = root.first_child();
    while (n) {
      if (n->is_element()) {
        const Frame f = step(frames.back(), *n);
        if ((f.reach & last_mask) && !emit(n)) return;
        if (n->first_child()) {
          frames.push_back(f);
          n = n->first_child();
          continue;
        }
      }
      for (;;) {
        if (n->next_sibling()) {
          n = n->next_sibling();
          break;
        }
        n = n->parent();
        // Tested before the pop, so the root's frame stays at the bottom of the stack.
        if (!n || n == &root) return;
        frames.pop_back();
      }
    }
  }
};

Result<Selector> Selector::compile(std::string_view text) {
  Parser parser(text);
  auto program = std::make_shared<Program>();
  program->steps = TRY(parser.parse());
  for (std::size_t j = 0; j < program->steps.size(); ++j)
    if (program->steps[j].last) program->last_mask |= std::uint64_t{1} << j;
  return Selector(std::move(program));
}

// Climbs to the top of the tree on each call; select() shares that work between the nodes it
// tests.
bool Selector::matches(const dom::Node& node) const {
  if (!node.is_element()) return false;
  return (program_->frame_of(node).reach & program_->last_mask) != 0;
}

std::vector<dom::Node*> Selector::select(const dom::Node& root) const {
  std::vector<dom::Node*> out;
  program_->walk(root, [&out](dom::Node* n) {
    out.push_back(n);
    return true;
  });
  return out;
}

dom::Node* Selector::select_first(const dom::Node& root) const {
  dom::Node* found = nullptr;
  program_->walk(root, [&found](dom::Node* n) {
    found = n;
    return false;
  });
  return found;
}

}  // namespace html::selector
