#include "core/html/body_order.h"

#include <algorithm>

#include "core/html/element_table.h"
#include "core/html/elements.h"

namespace html::body_order {
namespace {

struct ElementInfo {
  std::string_view name;
  Kind kind;
};

constexpr std::array kElements = {
    ElementInfo{"p", Kind::kBlock},         ElementInfo{"div", Kind::kBlock},
    ElementInfo{"address", Kind::kBlock},   ElementInfo{"article", Kind::kBlock},
    ElementInfo{"aside", Kind::kBlock},     ElementInfo{"blockquote", Kind::kBlock},
    ElementInfo{"center", Kind::kBlock},    ElementInfo{"details", Kind::kBlock},
    ElementInfo{"dir", Kind::kBlock},       ElementInfo{"dl", Kind::kBlock},
    ElementInfo{"fieldset", Kind::kBlock},  ElementInfo{"figcaption", Kind::kBlock},
    ElementInfo{"figure", Kind::kBlock},    ElementInfo{"footer", Kind::kBlock},
    ElementInfo{"header", Kind::kBlock},    ElementInfo{"hgroup", Kind::kBlock},
    ElementInfo{"main", Kind::kBlock},      ElementInfo{"menu", Kind::kBlock},
    ElementInfo{"nav", Kind::kBlock},       ElementInfo{"section", Kind::kBlock},
    ElementInfo{"summary", Kind::kBlock},   ElementInfo{"pre", Kind::kPre},
    ElementInfo{"ul", Kind::kList},         ElementInfo{"ol", Kind::kList},
    ElementInfo{"h1", Kind::kHeading},      ElementInfo{"h2", Kind::kHeading},
    ElementInfo{"h3", Kind::kHeading},      ElementInfo{"h4", Kind::kHeading},
    ElementInfo{"h5", Kind::kHeading},      ElementInfo{"h6", Kind::kHeading},
    ElementInfo{"li", Kind::kListItem},     ElementInfo{"dd", Kind::kDefinition},
    ElementInfo{"dt", Kind::kDefinition},   ElementInfo{"a", Kind::kAnchor},
    ElementInfo{"b", Kind::kInline},        ElementInfo{"big", Kind::kInline},
    ElementInfo{"code", Kind::kInline},     ElementInfo{"em", Kind::kInline},
    ElementInfo{"font", Kind::kInline},     ElementInfo{"i", Kind::kInline},
    ElementInfo{"s", Kind::kInline},        ElementInfo{"small", Kind::kInline},
    ElementInfo{"strike", Kind::kInline},   ElementInfo{"strong", Kind::kInline},
    ElementInfo{"tt", Kind::kInline},       ElementInfo{"u", Kind::kInline},
    ElementInfo{"span", Kind::kInline},     ElementInfo{"abbr", Kind::kInline},
    ElementInfo{"acronym", Kind::kInline},  ElementInfo{"cite", Kind::kInline},
    ElementInfo{"dfn", Kind::kInline},      ElementInfo{"kbd", Kind::kInline},
    ElementInfo{"q", Kind::kInline},        ElementInfo{"samp", Kind::kInline},
    ElementInfo{"sub", Kind::kInline},      ElementInfo{"sup", Kind::kInline},
    ElementInfo{"var", Kind::kInline},      ElementInfo{"mark", Kind::kInline},
    ElementInfo{"time", Kind::kInline},     ElementInfo{"bdi", Kind::kInline},
    ElementInfo{"bdo", Kind::kInline},      ElementInfo{"ins", Kind::kInline},
    ElementInfo{"del", Kind::kInline},      ElementInfo{"label", Kind::kInline},
    ElementInfo{"picture", Kind::kInline},  ElementInfo{"video", Kind::kInline},
    ElementInfo{"audio", Kind::kInline},    ElementInfo{"noscript", Kind::kInline},
    ElementInfo{"data", Kind::kInline},     ElementInfo{"map", Kind::kInline},
    ElementInfo{"ruby", Kind::kInline},     ElementInfo{"br", Kind::kVoid},
    ElementInfo{"wbr", Kind::kVoid},        ElementInfo{"source", Kind::kVoid},
    ElementInfo{"track", Kind::kVoid},      ElementInfo{"embed", Kind::kVoid},
    ElementInfo{"area", Kind::kVoid},       ElementInfo{"img", Kind::kVoid},
    ElementInfo{"input", Kind::kVoid},      ElementInfo{"base", Kind::kHeadVoid},
    ElementInfo{"link", Kind::kHeadVoid},   ElementInfo{"meta", Kind::kHeadVoid},
    ElementInfo{"hr", Kind::kRule},         ElementInfo{"iframe", Kind::kFrame},
    ElementInfo{"script", Kind::kScript},   ElementInfo{"style", Kind::kStyle},
    ElementInfo{"title", Kind::kTitle},     ElementInfo{"table", Kind::kTable},
    ElementInfo{"caption", Kind::kCaption}, ElementInfo{"colgroup", Kind::kColumnGroup},
    ElementInfo{"col", Kind::kColumn},      ElementInfo{"tbody", Kind::kSection},
    ElementInfo{"thead", Kind::kSection},   ElementInfo{"tfoot", Kind::kSection},
    ElementInfo{"tr", Kind::kRow},          ElementInfo{"td", Kind::kCell},
    ElementInfo{"th", Kind::kCell},
};

constexpr bool is_void_kind(Kind kind) {
  return kind == Kind::kVoid || kind == Kind::kHeadVoid || kind == Kind::kRule ||
         kind == Kind::kColumn;
}

// The kinds above mark void exactly the elements of the one void list they name.
static_assert(std::all_of(kElements.begin(), kElements.end(), [](const ElementInfo& e) {
  return is_void_kind(e.kind) == elements::is_void(e.name);
}));

std::uint8_t element_id(std::string_view name) { return html::element_id<kElements>(name); }

Element known(std::string_view name) {
  const std::uint8_t id = element_id(name);
  return Element{id, kElements[id].kind};
}

const Element kTbody = known("tbody");
const Element kTr = known("tr");
const Element kColgroup = known("colgroup");
const std::uint8_t kP = element_id("p");
const std::uint8_t kA = element_id("a");
const std::uint8_t kDiv = element_id("div");
const std::uint8_t kAddress = element_id("address");
const std::uint8_t kDl = element_id("dl");

// The elements that bound searches down the stack ("special" in the
// standard), as far as they can be open here.
bool is_special(Kind kind) {
  switch (kind) {
    case Kind::kBlock:
    case Kind::kPre:
    case Kind::kList:
    case Kind::kHeading:
    case Kind::kListItem:
    case Kind::kDefinition:
    case Kind::kTable:
    case Kind::kCaption:
    case Kind::kColumnGroup:
    case Kind::kSection:
    case Kind::kRow:
    case Kind::kCell:
      return true;
    default:
      return false;
  }
}

// What closes implicitly before a block end tag ("generate implied end tags").
bool is_implied_end(Element e) {
  return e.id == kP || e.kind == Kind::kListItem || e.kind == Kind::kDefinition;
}

// The start tags a cell or a caption closes itself for.
bool is_table_part_tag(Kind kind) {
  return kind == Kind::kCaption || kind == Kind::kColumnGroup || kind == Kind::kColumn ||
         kind == Kind::kSection || kind == Kind::kRow || kind == Kind::kCell;
}

bool is_table_kind(Kind kind) { return kind == Kind::kTable || is_table_part_tag(kind); }

}  // namespace

std::optional<Element> classify(std::string_view name) {
  const std::uint8_t id = element_id(name);
  if (id != kUnknownElement) return Element{id, kElements[id].kind};
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z' &&
      name.find_first_of("-:") != std::string_view::npos &&
      name.find_first_of("<\"'=") == std::string_view::npos)
    return Element{kCustom, Kind::kInline};
  return std::nullopt;
}

std::string_view name_of(std::uint8_t id) {
  return id < kElements.size() ? kElements[id].name : std::string_view();
}

bool is_void(Kind kind) { return is_void_kind(kind); }

bool is_raw_text(Kind kind) {
  return kind == Kind::kFrame || kind == Kind::kScript || kind == Kind::kStyle ||
         kind == Kind::kTitle;
}

bool is_space(std::string_view text) {
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

std::string_view Stack::name_at(std::size_t k) const {
  const Entry& entry = entries_[k];
  return entry.element.id == kCustom ? std::string_view(entry.custom_name)
                                     : kElements[entry.element.id].name;
}

bool Stack::only_implied_above(std::size_t at, std::size_t top) const {
  for (std::size_t k = at + 1; k < top; ++k)
    if (!is_implied_end(entries_[k].element)) return false;
  return true;
}

void Stack::add_slack(std::size_t closed) const {
  slack_ += closed;
  peak_ = std::max(peak_, entries_.size() + slack_);
}

void Stack::push(Element element, std::string_view lower_name) {
  const Entry* parent = entries_.empty() ? nullptr : &entries_.back();
  const bool boundary =
      element.kind == Kind::kTable || element.kind == Kind::kCell || element.kind == Kind::kCaption;
  Entry entry{element,
              element.id == kP || (parent != nullptr && parent->p_in_scope && !boundary),
              is_table_kind(element.kind) ? static_cast<int>(entries_.size())
                                          : (parent != nullptr ? parent->part : -1),
              {}};
  if (element.id == kCustom) entry.custom_name = lower_name;
  if (element.id == kA) ++open_a_;
  entries_.push_back(std::move(entry));
  peak_ = std::max(peak_, entries_.size() + slack_);
}

void Stack::pop() {
  if (entries_.back().element.id == kA) --open_a_;
  entries_.pop_back();
}

bool Stack::takes_text(bool all_space) const {
  const int part = part_below(entries_.size());
  if (part < 0) return true;
  const Kind kind = entries_[part].element.kind;
  // Other text there is foster-parented out of the table.
  return kind == Kind::kCell || kind == Kind::kCaption || all_space;
}

std::optional<Step> Stack::start_tag(Element element) const {
  std::size_t top = entries_.size();
  Step step;
  // Whether the depth limiter's estimate may keep open what this tag closes.
  bool missed = element.kind == Kind::kCaption || element.kind == Kind::kColumnGroup ||
                element.kind == Kind::kColumn;
  const auto done = [&]() -> std::optional<Step> {
    step.close = entries_.size() - top;
    if (missed) add_slack(step.close);
    return step;
  };
  const auto imply = [&step](Element e) { step.implied[step.implied_count++] = e; };
  // Each round settles the tag or closes one part of the table and reads it
  // again in the part below, as the table modes do; a table has four parts.
  for (int round = 0; round < 6; ++round) {
    const int part = part_below(top);
    if (part < 0) return body_start_tag(element, top);
    const Kind kind = element.kind;
    const std::size_t at = static_cast<std::size_t>(part);
    switch (entries_[at].element.kind) {
      case Kind::kCell:
      case Kind::kCaption:
        if (!is_table_part_tag(kind)) return body_start_tag(element, top);
        // Close the cell or caption, when nothing but a p or an item is
        // open inside (formatting elements would be reopened).
        if (!only_implied_above(at, top)) return std::nullopt;
        if (entries_[at].element.kind == Kind::kCaption) missed = true;
        top = at;
        continue;
      default:
        break;
    }
    // Elsewhere in a table only its parts go in; the rest is foster-parented.
    if (at + 1 != top) return std::nullopt;
    switch (entries_[at].element.kind) {
      case Kind::kRow:
        if (kind == Kind::kCell) return done();
        if (!is_table_part_tag(kind)) return std::nullopt;
        top = at;
        continue;
      case Kind::kSection:
        if (kind == Kind::kRow) return done();
        if (kind == Kind::kCell) {
          imply(kTr);
          return done();
        }
        if (!is_table_part_tag(kind)) return std::nullopt;
        top = at;
        continue;
      case Kind::kTable:
        switch (kind) {
          case Kind::kCaption:
          case Kind::kColumnGroup:
          case Kind::kSection:
            return done();
          case Kind::kColumn:
            imply(kColgroup);
            return done();
          case Kind::kRow:
            imply(kTbody);
            return done();
          case Kind::kCell:
            imply(kTbody);
            imply(kTr);
            return done();
          default:
            return std::nullopt;  // a table in a table closes the first one
        }
      case Kind::kColumnGroup:
        if (kind == Kind::kColumn) return done();
        missed = true;
        top = at;
        continue;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Step> Stack::body_start_tag(Element element, std::size_t top) const {
  Step step;
  const Kind kind = element.kind;
  if (is_table_part_tag(kind)) return std::nullopt;  // ignored outside a table
  if (kind == Kind::kListItem || kind == Kind::kDefinition) {
    // The nearest open item of the same sort closes, when nothing but a p
    // lies above it; a special element other than address, div and p ends
    // the search. The tree builder's list of special elements is older than
    // the standard's (no main, for one), so only the list, a cell or a
    // caption is taken to end it; any other such element refuses.
    const bool item = kind == Kind::kListItem;
    for (std::size_t k = top; k > 0; --k) {
      const Element open = entries_[k - 1].element;
      if (open.kind == kind) {
        for (std::size_t above = k; above < top; ++above)
          if (entries_[above].element.id != kP) return std::nullopt;
        top = k - 1;
        break;
      }
      if (item ? open.kind == Kind::kList : open.id == kDl) break;
      if (open.kind == Kind::kCell || open.kind == Kind::kCaption) break;
      if (is_special(open.kind) && open.id != kAddress && open.id != kDiv && open.id != kP)
        return std::nullopt;
    }
  }
  switch (kind) {
    case Kind::kBlock:
    case Kind::kPre:
    case Kind::kList:
    case Kind::kHeading:
    case Kind::kListItem:
    case Kind::kDefinition:
    case Kind::kRule:
    case Kind::kTable:
      if (top > 0 && entries_[top - 1].p_in_scope) {
        // A quirks-mode document keeps the p open around a table.
        if (kind == Kind::kTable) return std::nullopt;
        // The p closes in order only as the current node.
        if (entries_[top - 1].element.id != kP) return std::nullopt;
        --top;
      }
      if (kind == Kind::kHeading && top > 0 && entries_[top - 1].element.kind == Kind::kHeading)
        --top;
      break;
    case Kind::kAnchor:
      if (open_a_ > 0) return std::nullopt;  // the adoption agency closes it
      break;
    default:
      break;
  }
  step.close = entries_.size() - top;
  return step;
}

std::optional<Step> Stack::end_tag(Element element, std::string_view name) const {
  std::size_t top = entries_.size();
  // Whether the depth limiter's estimate may keep open what this tag closes:
  // it closes a row, section or table only from its own level.
  bool missed = false;
  const auto done = [&]() -> std::optional<Step> {
    Step step;
    step.close = entries_.size() - top;
    if (missed) add_slack(step.close);
    return step;
  };
  const Kind kind = element.kind;
  for (int round = 0; round < 6; ++round) {
    const int part = part_below(top);
    if (part < 0) return body_end_tag(element, name, top);
    const std::size_t at = static_cast<std::size_t>(part);
    const Kind part_kind = entries_[at].element.kind;
    if (part_kind == Kind::kCell) {
      // A cell sits in a row, in a section, in a table.
      switch (kind) {
        case Kind::kCell:
          if (name_at(at) != name || !only_implied_above(at, top)) return std::nullopt;
          top = at;
          return done();
        case Kind::kSection:
          if (at < 2 || name_at(at - 2) != name) return std::nullopt;
          [[fallthrough]];
        case Kind::kRow:
        case Kind::kTable:
          if (!only_implied_above(at, top)) return std::nullopt;
          top = at;
          continue;
        case Kind::kCaption:
        case Kind::kColumnGroup:
        case Kind::kColumn:
          return std::nullopt;
        default:
          return body_end_tag(element, name, top);
      }
    }
    if (part_kind == Kind::kCaption) {
      if (kind == Kind::kCaption || kind == Kind::kTable) {
        if (!only_implied_above(at, top)) return std::nullopt;
        top = at;
        if (kind == Kind::kCaption) return done();
        missed = true;
        continue;
      }
      if (is_table_part_tag(kind)) return std::nullopt;
      return body_end_tag(element, name, top);
    }
    if (at + 1 != top) return std::nullopt;
    switch (part_kind) {
      case Kind::kRow:
        if (kind == Kind::kRow) {
          top = at;
          return done();
        }
        if (kind == Kind::kSection && (at < 1 || name_at(at - 1) != name)) return std::nullopt;
        if (kind != Kind::kSection && kind != Kind::kTable) return std::nullopt;
        top = at;
        continue;
      case Kind::kSection:
        if (kind == Kind::kSection) {
          if (name_at(at) != name) return std::nullopt;
          top = at;
          return done();
        }
        if (kind != Kind::kTable) return std::nullopt;
        top = at;
        continue;
      case Kind::kTable:
        if (kind != Kind::kTable) return std::nullopt;
        top = at;
        return done();
      case Kind::kColumnGroup:
        if (kind == Kind::kColumn) return std::nullopt;
        top = at;
        if (kind == Kind::kColumnGroup) return done();
        missed = true;
        continue;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Step> Stack::body_end_tag(Element element, std::string_view name,
                                        std::size_t top) const {
  const Kind kind = element.kind;
  if (is_void(kind) || is_table_kind(kind)) return std::nullopt;
  // Block end tags first close the p, li, dd and dt elements left open
  // inside them ("<ul><li>a</ul>"); any other end tag must close the current
  // node.
  std::size_t k = top;
  if (is_special(kind)) {
    while (k > 0 && name_at(k - 1) != name && is_implied_end(entries_[k - 1].element)) --k;
  }
  if (k == 0 || name_at(k - 1) != name) return std::nullopt;
  Step step;
  step.close = entries_.size() - (k - 1);
  return step;
}

}  // namespace html::body_order
