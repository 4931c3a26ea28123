#include "core/html/nesting.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/html/elements.h"
#include "core/html/tokenizer.h"
#include "core/util/util.h"

namespace html::nesting {

namespace {

// The estimate follows the tree builder only as far as depth needs: the
// elements that close others implicitly (p, li, dd, cells, rows), the scopes
// that stop end tags, void and raw-text elements, foreign content, and
// formatting elements, which the builder reopens after a block closes them.

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

enum Property : std::uint32_t {
  kVoid = 1 << 0,
  kFormatting = 1 << 1,
  kIntegrationPoint = 1 << 2,  // foreign elements whose content is HTML again
  kScopeBoundary = 1 << 3,     // HTML elements that stop "in scope" searches
  kSpecial = 1 << 4,
  kClosesP = 1 << 5,
  kHeading = 1 << 6,
  kBreaksOutOfForeign = 1 << 7,
  kRawText = 1 << 8,
};

using PropertyTable = std::unordered_map<std::string_view, std::uint32_t>;

PropertyTable build_properties() {
  PropertyTable t;
  const auto add = [&t](std::uint32_t p, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) t[n] |= p;
  };
  for (std::string_view n : elements::kVoid) t[n] |= kVoid | kSpecial;
  // The tree builder reads an "image" start tag as an img.
  add(kVoid | kSpecial, {"image"});
  add(kFormatting, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                    "strong", "tt", "u"});
  add(kIntegrationPoint,
      {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
  add(kScopeBoundary,
      {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
  add(kSpecial,
      {"address",  "applet",   "article",  "aside",      "blockquote", "body",     "button",
       "caption",  "center",   "colgroup", "dd",         "details",    "dir",      "div",
       "dl",       "dt",       "fieldset", "figcaption", "figure",     "footer",   "form",
       "frameset", "h1",       "h2",       "h3",         "h4",         "h5",       "h6",
       "head",     "header",   "hgroup",   "html",       "iframe",     "li",       "listing",
       "main",     "marquee",  "menu",     "nav",        "noembed",    "noframes", "noscript",
       "object",   "ol",       "p",        "plaintext",  "pre",        "script",   "search",
       "section",  "select",   "style",    "summary",    "table",      "tbody",    "td",
       "template", "textarea", "tfoot",    "th",         "thead",      "title",    "tr",
       "ul",       "xmp"});
  add(kClosesP, {"address", "article",   "aside",  "blockquote", "center",     "details", "dialog",
                 "dir",     "div",       "dl",     "fieldset",   "figcaption", "figure",  "footer",
                 "form",    "h1",        "h2",     "h3",         "h4",         "h5",      "h6",
                 "header",  "hgroup",    "hr",     "main",       "menu",       "nav",     "ol",
                 "p",       "pre",       "search", "section",    "summary",    "table",   "ul",
                 "listing", "plaintext", "xmp",    "li",         "dd",         "dt"});
  add(kHeading, {"h1", "h2", "h3", "h4", "h5", "h6"});
  add(kBreaksOutOfForeign,
      {"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
       "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
       "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
       "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
       "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"});
  add(kRawText, {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});
  return t;
}

std::uint32_t properties(std::string_view name) {
  static const PropertyTable table = build_properties();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// `props`: the name's properties.
bool is_scope_boundary(std::uint32_t props, bool foreign) {
  return (props & (foreign ? kIntegrationPoint : kScopeBoundary)) != 0;
}

bool is_special(std::uint32_t props, bool foreign) {
  return (props & (foreign ? kIntegrationPoint : kSpecial)) != 0;
}

using tokenizer::Token;
using tokenizer::TokenType;

struct Open {
  std::string name;
  std::uint32_t props = 0;                // properties(name), looked up once
  std::vector<int>* positions = nullptr;  // the entries of this name, in positions_
  bool foreign = false;
  bool p_in_button_scope = false;
  bool li_in_scope = false;
  bool dd_in_scope = false;
  bool cell_in_scope = false;
  bool row_in_scope = false;
  int scope_top = -1;              // index of the topmost scope boundary at or below this entry
  int special_top = -1;            // index of the topmost special element at or below this entry
  int table_top = -1;              // index of the topmost HTML table at or below this entry
  std::size_t begin = 0, end = 0;  // the start tag in the input
  int edit = -1;                   // its entry in the edits, if it has one
};

// A formatting element that a block closed and the builder would reopen.
struct Lingering {
  std::size_t begin = 0, end = 0;  // its start tag in the input
  int edit = -1;
  bool live = true;
};

class DepthEstimate {
 public:
  std::size_t depth() const { return stack_.size() + lingering_total_; }

  // True when the current node is in SVG or MathML (outside an integration point).
  bool in_foreign() const {
    return !stack_.empty() && stack_.back().foreign &&
           (stack_.back().props & kIntegrationPoint) == 0;
  }

  // Applies what a start tag closes; returns false when the tag opens nothing.
  // `props`: the properties of its name.
  bool start(const Token& tag, std::uint32_t props) {
    const std::string& n = tag.name;
    if (in_foreign()) {
      if (tag.self_closing) return false;
      if (props & kBreaksOutOfForeign) {
        while (in_foreign()) pop();
      } else {
        return true;
      }
    }
    if (is_one_of(n, {"html", "head", "body", "frameset"}) || (props & kVoid)) {
      if (n == "hr") close_p();
      return false;
    }
    if (props & kClosesP) close_p();
    if ((props & kHeading) && !stack_.empty() && (stack_.back().props & kHeading)) pop();
    if (n == "li" && top_flag(&Open::li_in_scope)) pop_until({"li"});
    if ((n == "dd" || n == "dt") && top_flag(&Open::dd_in_scope)) pop_until({"dd", "dt"});
    if ((n == "option" || n == "optgroup") && top_is("option")) pop();
    if (n == "optgroup" && top_is("optgroup")) pop();
    if (is_one_of(n, {"td", "th", "tr", "tbody", "thead", "tfoot"}) &&
        top_flag(&Open::cell_in_scope))
      pop_until({"td", "th"});
    if (is_one_of(n, {"tr", "tbody", "thead", "tfoot"}) && top_flag(&Open::row_in_scope))
      pop_until({"tr"});
    if (is_one_of(n, {"tbody", "thead", "tfoot"}) &&
        (top_is("tbody") || top_is("thead") || top_is("tfoot")))
      pop();
    if ((n == "a" || n == "nobr" || n == "button") && reachable(n)) pop_until({n});
    // A new <a> takes the one the list still holds out of it, open or not: a book of
    // "<a name=x/>" anchors leaves one lingering, never one per anchor.
    if (n == "a") forget_lingering(n);
    return true;
  }

  // Takes the latest lingering formatting element named `n` off the list, so that it is
  // neither reopened nor counted; false when none lingers.
  bool forget_lingering(std::string_view n) {
    auto it = lingering_by_name_.find(std::string(n));
    if (it == lingering_by_name_.end() || it->second == 0) return false;
    --it->second;
    --lingering_total_;
    std::vector<std::size_t>& tags = lingering_tags_by_name_[std::string(n)];
    if (!tags.empty()) {
      Lingering& tag = lingering_tags_[tags.back()];
      tag.live = false;
      lingering_bytes_ -= tag.end - tag.begin;
      tags.pop_back();
    }
    return true;
  }

  // `attributes`: the tag's text after its name, as written; `edit`: the
  // tag's entry in the edits, or -1.
  void push(const Token& tag, std::uint32_t props, std::string_view attributes, int edit) {
    Open e;
    e.name = tag.name;
    e.props = props;
    e.begin = tag.begin;
    e.end = tag.end;
    e.edit = edit;
    const Open* parent = stack_.empty() ? nullptr : &stack_.back();
    e.foreign = e.name == "svg" || e.name == "math" ||
                (parent && parent->foreign && (parent->props & kIntegrationPoint) == 0);
    const int index = static_cast<int>(stack_.size());
    const bool boundary = is_scope_boundary(props, e.foreign);
    const bool special = is_special(props, e.foreign);
    const bool html = !e.foreign;
    const bool list_boundary = special && !is_one_of(e.name, {"address", "div", "p"});
    const bool table_boundary = html && is_one_of(e.name, {"html", "table", "template"});
    e.scope_top = boundary ? index : (parent ? parent->scope_top : -1);
    e.special_top = special ? index : (parent ? parent->special_top : -1);
    e.table_top = html && e.name == "table" ? index : (parent ? parent->table_top : -1);
    e.p_in_button_scope = (html && e.name == "p") || (parent && parent->p_in_button_scope &&
                                                      !boundary && !(html && e.name == "button"));
    e.li_in_scope = (html && e.name == "li") || (parent && parent->li_in_scope && !list_boundary);
    e.dd_in_scope = (html && (e.name == "dd" || e.name == "dt")) ||
                    (parent && parent->dd_in_scope && !list_boundary);
    e.cell_in_scope = (html && (e.name == "td" || e.name == "th")) ||
                      (parent && parent->cell_in_scope && !table_boundary);
    e.row_in_scope =
        (html && e.name == "tr") || (parent && parent->row_in_scope && !table_boundary);
    if (props & kFormatting)
      key_of_.push_back(std::string(e.name) + '\0' + std::string(attributes));
    else
      key_of_.emplace_back();
    e.positions = &positions_[e.name];  // map nodes stay where they are
    e.positions->push_back(index);
    stack_.push_back(std::move(e));
  }

  void end(std::string_view n) {
    const std::uint32_t props = properties(n);
    if (is_one_of(n, {"html", "head", "body", "br"})) return;
    if (n == "p") {
      close_p();
      return;
    }
    if (n == "li" || n == "dd" || n == "dt") {
      if (top_flag(n == "li" ? &Open::li_in_scope : &Open::dd_in_scope)) pop_until({n});
      return;
    }
    if ((props & kFormatting) && lingering_total_ > 0 && !top_is(n)) {
      // A formatting element that was closed and would be reopened ends here;
      // one that is open further down is restructured, not closed.
      if (forget_lingering(n)) return;
    }
    const int index = topmost(n);
    if (index < 0 || stack_.empty()) return;
    const bool special = is_special(props, stack_[index].foreign);
    int barrier = special ? stack_.back().scope_top : stack_.back().special_top;
    // The parts of a table close in table scope, from inside its cells too.
    if (!stack_[index].foreign && is_one_of(n, {"table", "tbody", "thead", "tfoot", "tr"}))
      barrier = n == "table" ? index : stack_.back().table_top;
    if (index >= barrier) pop_until({n});
  }

  // Where the builder reopens the lingering formatting elements (before text
  // and most start tags): counts the bytes of their start tags as made again,
  // once after each pop that may have closed them. Each clone carries all the
  // attributes of its tag, so bytes, not elements, are what it costs. False
  // when that would pass `budget`; the caller then removes them with
  // take_lingering().
  bool reopen(std::size_t budget) {
    if (!pending_reopen_ || lingering_total_ == 0) return true;
    pending_reopen_ = false;
    if (recreated_bytes_ + lingering_bytes_ > budget) return false;
    recreated_bytes_ += lingering_bytes_;
    return true;
  }

  // The start tags of the lingering formatting elements, which no longer
  // count as lingering.
  std::vector<Lingering> take_lingering() {
    std::vector<Lingering> live;
    for (const Lingering& l : lingering_tags_)
      if (l.live) live.push_back(l);
    lingering_tags_.clear();
    lingering_tags_by_name_.clear();
    lingering_by_key_.clear();
    lingering_by_name_.clear();
    lingering_total_ = 0;
    lingering_bytes_ = 0;
    return live;
  }

 private:
  bool top_is(std::string_view n) const { return !stack_.empty() && stack_.back().name == n; }
  bool top_flag(bool Open::*flag) const { return !stack_.empty() && stack_.back().*flag; }

  int topmost(std::string_view n) const {
    auto it = positions_.find(std::string(n));
    if (it == positions_.end() || it->second.empty()) return -1;
    return it->second.back();
  }

  bool reachable(std::string_view n) const {
    const int index = topmost(n);
    return index >= 0 && index >= stack_.back().special_top;
  }

  void close_p() {
    if (top_flag(&Open::p_in_button_scope)) pop_until({"p"});
  }

  void pop() {
    if (lingering_total_ > 0) pending_reopen_ = true;
    stack_.back().positions->pop_back();
    stack_.pop_back();
    key_of_.pop_back();
  }

  // Pops through the first entry named one of `names`. Formatting elements
  // popped on the way are counted as still open, at most three per tag and
  // attributes, as the builder reopens no more than that.
  void pop_until(std::initializer_list<std::string_view> names) {
    while (!stack_.empty()) {
      const bool target = is_one_of(stack_.back().name, names);
      if (!target && !key_of_.back().empty()) {
        int& count = lingering_by_key_[key_of_.back()];
        if (count < 3) {
          ++count;
          ++lingering_by_name_[stack_.back().name];
          ++lingering_total_;
          lingering_bytes_ += stack_.back().end - stack_.back().begin;
          lingering_tags_by_name_[stack_.back().name].push_back(lingering_tags_.size());
          lingering_tags_.push_back({stack_.back().begin, stack_.back().end, stack_.back().edit});
        }
      }
      pop();
      if (target) return;
    }
  }

  std::vector<Open> stack_;
  std::vector<std::string> key_of_;  // formatting key per stack entry, empty for others
  std::unordered_map<std::string, std::vector<int>> positions_;
  std::unordered_map<std::string, int> lingering_by_key_;
  std::unordered_map<std::string, int> lingering_by_name_;
  std::size_t lingering_total_ = 0;
  std::size_t lingering_bytes_ = 0;  // the start tags of the lingering elements
  std::vector<Lingering> lingering_tags_;
  std::unordered_map<std::string, std::vector<std::size_t>> lingering_tags_by_name_;
  bool pending_reopen_ = false;
  std::size_t recreated_bytes_ = 0;
};

// One change to the markup: [begin, end) becomes `text` (empty: removed).
struct Edit {
  std::size_t begin = 0, end = 0;
  std::string text;
};

// `tag` with only its first `keep` attributes (none for an end tag), the
// values as written but in double quotes.
std::string with_attributes_kept(std::string_view s, const Token& tag, std::size_t keep) {
  const bool end_tag = tag.type == TokenType::EndTag;
  std::string out = end_tag ? "</" : "<";
  out.append(s.substr(tag.begin + out.size(), tag.name.size()));
  if (!end_tag) {
    for (std::size_t i = 0; i < keep && i < tag.attributes.size(); ++i) {
      const tokenizer::RawAttribute& a = tag.attributes[i];
      out += ' ';
      out.append(a.name);
      if (a.value.empty()) continue;
      out += "=\"";
      for (const char c : a.value) {
        if (c == '"')
          out += "&quot;";
        else
          out += c;
      }
      out += '"';
    }
  }
  out += !end_tag && tag.self_closing ? "/>" : ">";
  return out;
}

}  // namespace

std::optional<std::string> limit_depth(std::string_view s, std::size_t max_depth) {
  // Every element the estimate opens starts at its own '<', so markup with no
  // more of them than the limit cannot reach it, nor reopen more elements
  // than the allowance; and each attribute takes two bytes at least.
  std::size_t tags = 0;
  for (std::size_t lt = s.find('<'); lt != std::string_view::npos && tags <= max_depth;
       lt = s.find('<', lt + 1))
    ++tags;
  if (tags <= max_depth && s.size() <= 2 * kMaxAttributes) return std::nullopt;
  // The clones may carry as many bytes as the tags read so far: text and
  // comments in front raise nothing.
  std::size_t tag_bytes = 0;
  DepthEstimate estimate;
  std::vector<Edit> edits;
  std::unordered_map<std::string, int> dropped;  // open dropped elements by name
  // Removes [begin, end), or the edit already made there.
  const auto cut = [&edits](std::size_t begin, std::size_t end, int edit) {
    if (edit >= 0)
      edits[static_cast<std::size_t>(edit)].text.clear();
    else
      edits.push_back({begin, end, {}});
  };
  const auto reopen = [&] {
    if (estimate.reopen(tag_bytes + kRecreatedAllowance)) return;
    for (const Lingering& l : estimate.take_lingering()) cut(l.begin, l.end, l.edit);
  };

  tokenizer::Tokenizer tokens(s);
  Token tag;
  std::string raw_end;  // the end tag of the raw text just read, which closes nothing here
  while (true) {
    tokens.allow_cdata(estimate.in_foreign());
    if (!tokens.next(tag)) break;
    if (tag.type == TokenType::Text) {
      reopen();
      continue;
    }
    if (tag.type != TokenType::StartTag && tag.type != TokenType::EndTag) continue;
    tag_bytes += tag.end - tag.begin;
    int edit = -1;
    if (tag.attributes.size() > kMaxAttributes && !tag.cut_off) {
      edit = static_cast<int>(edits.size());
      edits.push_back({tag.begin, tag.end, with_attributes_kept(s, tag, kMaxAttributes)});
    }
    if (tag.type == TokenType::EndTag) {
      if (!raw_end.empty() && tag.name == raw_end) {
        raw_end.clear();
        continue;
      }
      auto it = dropped.empty() ? dropped.end() : dropped.find(tag.name);
      if (it != dropped.end() && it->second > 0) {
        --it->second;
        cut(tag.begin, tag.end, edit);
      } else {
        estimate.end(tag.name);
      }
      continue;
    }
    const std::uint32_t props = properties(tag.name);
    const bool html = !estimate.in_foreign();
    if (html && tag.name == "plaintext") break;
    if (html && (props & kRawText)) {
      tokens.raw_text_until(tag.name);
      raw_end = tag.name;
      continue;
    }
    if (!(props & kClosesP)) reopen();
    if (!estimate.start(tag, props)) continue;
    if (estimate.depth() >= max_depth) {
      ++dropped[tag.name];
      cut(tag.begin, tag.end, edit);
      continue;
    }
    const std::size_t after_name = tag.begin + 1 + tag.name.size();
    estimate.push(tag, props, s.substr(after_name, tag.end - 1 - after_name), edit);
  }

  if (edits.empty()) return std::nullopt;
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (const Edit& e : edits) {
    out.append(s.substr(from, e.begin - from));
    out.append(e.text);
    from = e.end;
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace html::nesting
