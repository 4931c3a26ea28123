/*
 * Turns an element's children, or a plain string, into an HTML body tagged with the kind of markup
 * it came from, and narrows optional strings to usable addresses and values. html_body and
 * xhtml_body share one walk over the children and differ in whether text nodes are copied as HTML
 * source or escaped. No state is kept between calls.
 */
#include "core/feed/entry_text.h"

#include "core/feed/xml_node.h"
#include "core/html/serialize.h"
#include "core/html/xhtml.h"
#include "core/url/url.h"
#include "core/util/utf8.h"

namespace feed::entry_text {
namespace {

using reader::Markup;
using xml_node::local_name;
using xml_node::text_of;

// A text node with null content counts as blank; an element never does, even an empty one.
bool is_blank_text(const xmlNode* node) {
  return (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
         (node->content == nullptr ||
          util::utf8::trim(reinterpret_cast<const char*>(node->content)).empty());
}

bool has_element_child(const xmlNode* node) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

// The children of `node` as HTML. With `text_is_html` the node's own text
// children are HTML source (an RSS description's text is) and are copied as
// they are; elements written into it unescaped keep their markup.
std::string children_as_html(const xmlNode* node, bool text_is_html) {
  std::string out;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      html::xhtml::append_element(out, *child);
    } else if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
               child->content != nullptr) {
      const char* text = reinterpret_cast<const char*>(child->content);
      if (text_is_html) {
        out.append(text);
      } else {
        html::serialize::append_text(out, text);
      }
    }
  }
  return out;
}

}  // namespace

Body html_body(const xmlNode* node) {
  // Without element children the text is the complete HTML source. The walk is needed only when
  // markup was written in unescaped, where the text alone would lose the tags.
  if (!has_element_child(node)) return {text_of(node), Markup::Html};
  return {children_as_html(node, true), Markup::Html};
}

Body text_body(std::string_view text) { return {html::serialize::escape_text(text), Markup::Text}; }

Body xhtml_body(const xmlNode* node) {
  const xmlNode* container = node;
  const xmlNode* only = nullptr;
  bool single = true;
  // A second element or any non-blank text clears `single`; comments and processing instructions
  // do not. So a div with line breaks around it is unwrapped, while a div followed by a p leaves
  // the whole node as the container.
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      if (only != nullptr) single = false;
      only = child;
    } else if (!is_blank_text(child) && child->type != XML_COMMENT_NODE &&
               child->type != XML_PI_NODE) {
      single = false;
    }
  }
  if (single && only != nullptr && local_name(only) == "div") container = only;
  return {children_as_html(container, false), Markup::Xhtml};
}

std::optional<std::string> absolute_url(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto parsed = url::parse(util::utf8::trim(*text));
  if (!parsed.ok()) return std::nullopt;
  return parsed->href();
}

// Blankness is judged on a trimmed view, but the text comes back untrimmed: " a " keeps its
// spaces, "  " gives nullopt.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && util::utf8::trim(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace feed::entry_text
