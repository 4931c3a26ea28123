// The rules of the HTML5 tree builder for body content, kept to the cases
// where it builds in source order: every start tag opens an element in the
// current one (after the implied closes and opens below), every end tag
// closes elements from the top of the stack. The passes that read markup
// without the tree builder (html::text, html::in_order, the streaming
// sanitiser) ask this one stack what each tag does, so they cannot drift.
// Beyond the "in body" rules it follows well-formed tables: sections, rows
// and cells with their implied tbody, tr and colgroup and the closes of
// omitted end tags. Whatever else the tree builder would do (reach down the
// stack, foster-parent, reopen formatting elements, ignore a tag) is refused,
// and the caller leaves the markup to the tree builder. Any thread; one
// Stack per pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace html::body_order {

enum class Kind : std::uint8_t {
  kBlock,       // closes an open p, then opens
  kPre,         // pre: like kBlock, and drops a line feed right after its start tag
  kList,        // ul, ol: like kBlock, and bounds the li search
  kHeading,     // like kBlock, and closes a heading that is the current node
  kListItem,    // li
  kDefinition,  // dd, dt
  kAnchor,      // a: opens unless another a is open
  kInline,      // any other ordinary element, formatting ones and custom names included
  kVoid,        // inserted and closed at once
  kHeadVoid,    // base, link, meta: void, and allowed in a head
  kRule,        // hr: closes an open p, then void
  kFrame,       // iframe: raw text
  kScript,      // script: raw text, allowed in a head
  kStyle,       // style: raw text, allowed in a head
  kTitle,       // text up to the end tag, references decoded; allowed in a head
  kTable,
  kCaption,
  kColumnGroup,
  kColumn,   // col: void
  kSection,  // tbody, thead, tfoot
  kRow,      // tr
  kCell,     // td, th
};

struct Element {
  std::uint8_t id;  // index of the name (name_of), or kCustom
  Kind kind;
};

inline constexpr std::uint8_t kCustom = 254;

// The element `lower_name` (a tag name in ASCII lower case) opens, or
// nothing when the passes do not follow it (html, head, body, forms, foreign
// content and every other name with rules of its own). Custom and prefixed
// names ("x-card", "o:p") are ordinary inline elements.
std::optional<Element> classify(std::string_view lower_name);

// The name of a known element; empty for kCustom.
std::string_view name_of(std::uint8_t id);

// Whether the element's start tag inserts nothing that stays open.
bool is_void(Kind kind);
bool is_raw_text(Kind kind);

// Whether `text` is nothing but the tree builder's white space (the text a
// table keeps outside its cells).
bool is_space(std::string_view text);

// What one tag does, read from the top of the stack: first `close` open
// elements are closed, then `implied` ones (without attributes) are opened,
// and for a start tag the element itself is inserted last.
struct Step {
  std::size_t close = 0;
  std::array<Element, 2> implied{};
  std::uint8_t implied_count = 0;
};

class Stack {
 public:
  // A start tag of `element`; nothing when it does not build in source order.
  // The caller applies the step (closes, then opens) before the next call.
  std::optional<Step> start_tag(Element element) const;
  // An end tag of `element` named `lower_name`; nothing as above.
  std::optional<Step> end_tag(Element element, std::string_view lower_name) const;
  // Whether text goes into the current node: inside a table, outside its
  // cells and caption, only white space does (`all_space`).
  bool takes_text(bool all_space) const;
  // Whether a table is open: the end tags of body and html are then ignored.
  bool in_table() const { return part_below(entries_.size()) >= 0; }

  // Keep the stack in step with the elements the caller opens and closes.
  void push(Element element, std::string_view lower_name);
  void pop();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Element at(std::size_t k) const { return entries_[k].element; }
  // The name of the element at `k`, custom names included.
  std::string_view name_at(std::size_t k) const;
  // An upper bound on the depth html::nesting's estimate reached so far:
  // the stack's own, plus what the estimate may have kept open where a table
  // closed parts it does not follow. Below nesting::kMaxDepth the depth
  // limiter leaves the markup as it is.
  std::size_t peak() const { return peak_; }

 private:
  struct Entry {
    Element element;
    bool p_in_scope;  // a p is open above the nearest table, cell or caption
    int part;         // index of the nearest table part at or below, or -1
    std::string custom_name;
  };

  // The "in body" rules with the stack `top` entries high.
  std::optional<Step> body_start_tag(Element element, std::size_t top) const;
  std::optional<Step> body_end_tag(Element element, std::string_view lower_name,
                                   std::size_t top) const;
  // The index of the table part that governs a stack `top` entries high, or -1.
  int part_below(std::size_t top) const { return top == 0 ? -1 : entries_[top - 1].part; }

  bool only_implied_above(std::size_t at, std::size_t top) const;
  // Counted as the step is worked out: the caller applies every step it gets.
  void add_slack(std::size_t closed) const;

  std::vector<Entry> entries_;
  std::size_t open_a_ = 0;
  mutable std::size_t slack_ = 0;
  mutable std::size_t peak_ = 0;
};

}  // namespace html::body_order
