/*
 * Writes a node or its children as HTML text, appended to one string. Writer follows parent and
 * sibling links instead of recursing, so a deep tree does not use up the call stack: open() writes
 * a node on the way down, close() its end tag on the way up. Attribute values and text go through
 * append_escaped, whose two flags choose what is replaced; text inside raw-text elements is copied
 * as it is.
 */
#include "core/html/serialize.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/html/elements.h"

namespace html::serialize {

namespace {

using dom::Namespace;
using dom::Node;
using dom::NodeType;

bool is_void(const Node& n) { return n.ns() == Namespace::Html && elements::is_void(n.name()); }

// Parsers do not decode character references in these elements, so escaping the "<" of a script
// would change the script. A text node without a parent counts as ordinary text.
bool holds_raw_text(const Node* parent) {
  static constexpr std::array<std::string_view, 7> kRaw = {
      "style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"};
  return parent && parent->is_element() && parent->ns() == Namespace::Html &&
         std::find(kRaw.begin(), kRaw.end(), parent->name()) != kRaw.end();
}

// A name the tokenizer would read back as the same single attribute.
constexpr std::array<bool, 256> kNameBreaker = [] {
  std::array<bool, 256> breaks{};
  for (const char c : std::string_view(" \t\n\f\r/>="))
    breaks[static_cast<unsigned char>(c)] = true;
  return breaks;
}();

// A name such as "a b" would be read back as two attributes, and "a=b" as a with a value, so
// write_start_tag leaves such attributes out.
bool is_writable_attribute_name(std::string_view name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return kNameBreaker[static_cast<unsigned char>(c)]; });
}

// The bytes that start something escaped in one context or another.
constexpr std::array<bool, 256> kMayEscape = [] {
  std::array<bool, 256> may{};
  may['&'] = may['"'] = may['\''] = may['<'] = may['>'] = may[0xC2] = true;
  return may;
}();

// Copies in runs: from marks the first byte not yet written, and a run is flushed only when a
// replacement is due. For "a<b" as text, i = 1 flushes "a", adds the replacement and sets from to
// 2; the last append writes "b". The view must not point into out, which may reallocate as it
// grows.
void append_escaped(std::string& out, std::string_view s, bool attribute, bool markup) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!kMayEscape[static_cast<unsigned char>(c)]) continue;
    const char* replacement = nullptr;
    std::size_t width = 1;
    switch (c) {
      case '&':
        replacement = "&amp;";
        break;
      // Values are written in double quotes, so this one would end the value early; in text it has
      // no special meaning.
      case '"':
        replacement = attribute ? "&quot;" : nullptr;
        break;
      case '\'':
        replacement = attribute && markup ? "&#39;" : nullptr;
        break;
      case '<':
        replacement = !attribute || markup ? "&lt;" : nullptr;
        break;
      case '>':
        replacement = !attribute || markup ? "&gt;" : nullptr;
        break;
      case '\xC2':
        // A no-break space is the two UTF-8 bytes C2 A0. Other characters led by C2 stay as they
        // are; on a match, width 2 makes the loop step over the second byte too.
        if (i + 1 < s.size() && s[i + 1] == '\xA0') {
          replacement = "&nbsp;";
          width = 2;
        }
        break;
      default:
        break;
    }
    if (!replacement) continue;
    out.append(s.substr(from, i - from));
    out += replacement;
    from = i + width;
    i += width - 1;
  }
  out.append(s.substr(from));
}

void write_start_tag(std::string& out, const Node& n, const Options& options) {
  out += '<';
  out += n.name();
  for (const dom::Attribute& a : n.attributes()) {
    if (!is_writable_attribute_name(a.name)) continue;
    out += ' ';
    out += a.name;
    out += "=\"";
    append_escaped(out, a.value, true, options.escape_markup_in_attributes);
    out += '"';
  }
  out += '>';
}

class Writer {
 public:
  Writer(std::string& out, const Options& options) : out_(out), options_(options) {}

  // Writes one node's start (or all of it, for leaves).
  void open(const Node& n) {
    switch (n.type()) {
      case NodeType::Element:
        write_start_tag(out_, n, options_);
        // The parser drops one line feed right after these start tags, so a
        // text that begins with one needs another to survive a round trip.
        if (n.ns() == Namespace::Html &&
            (n.name() == "pre" || n.name() == "textarea" || n.name() == "listing") &&
            n.first_child() && n.first_child()->is_text() &&
            n.first_child()->data().starts_with('\n'))
          out_ += '\n';
        break;
      case NodeType::Text:
        if (holds_raw_text(n.parent()))
          out_ += n.data();
        else
          append_escaped(out_, n.data(), false, false);
        break;
      case NodeType::Comment:
        out_ += "<!--";
        out_ += n.data();
        out_ += "-->";
        break;
      case NodeType::Doctype:
        out_ += "<!DOCTYPE ";
        out_ += n.name();
        out_ += '>';
        break;
      case NodeType::Document:
        break;
    }
  }

  void close(const Node& n) {
    if (n.type() != NodeType::Element || is_void(n)) return;
    out_ += "</";
    out_ += n.name();
    out_ += '>';
  }

  // Agrees with close() on void elements: they get neither children nor an end tag, whatever the
  // tree holds below them.
  static bool descends(const Node& n) {
    return (n.type() == NodeType::Document || (n.is_element() && !is_void(n))) && n.first_child();
  }

  // The children of `scope`, walked without recursion.
  void children(const Node& scope) {
    const Node* n = scope.first_child();
    while (n) {
      open(*n);
      if (descends(*n)) {
        n = n->first_child();
        continue;
      }
      // Reached for nodes that are not entered: an empty element gets its end tag at once, while
      // for text and comments close() does nothing.
      close(*n);
      for (;;) {
        if (n->next_sibling()) {
          n = n->next_sibling();
          break;
        }
        n = n->parent();
        // The scope is tested before close(), so its end tag is left to outer_html, and inner_html
        // writes none.
        if (n == &scope) {
          n = nullptr;
          break;
        }
        close(*n);
      }
    }
  }

 private:
  std::string& out_;
  const Options& options_;
};

}  // namespace

std::string outer_html(const Node& node, const Options& options) {
  std::string out;
  Writer writer(out, options);
  writer.open(node);
  if (node.type() == NodeType::Document || !is_void(node)) writer.children(node);
  writer.close(node);
  return out;
}

std::string inner_html(const Node& node, const Options& options) {
  std::string out;
  if (node.is_element() && is_void(node)) return out;
  Writer writer(out, options);
  writer.children(node);
  return out;
}

// Writes the tag alone: the extra line feed after pre and the end tag come from Writer, not from
// here.
void append_start_tag(std::string& out, const dom::Node& element, const Options& options) {
  write_start_tag(out, element, options);
}

void append_text(std::string& out, std::string_view text) {
  append_escaped(out, text, false, false);
}

std::string escape_attribute(std::string_view value, const Options& options) {
  std::string out;
  append_escaped(out, value, true, options.escape_markup_in_attributes);
  return out;
}

std::string escape_text(std::string_view text) {
  std::string out;
  append_escaped(out, text, false, false);
  return out;
}

}  // namespace html::serialize
