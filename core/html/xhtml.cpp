/*
 * A single cursor walks the subtree in document order along the children, next and parent links,
 * appending to the caller's string as it goes. The namespace of each element or attribute, sorted
 * by vocabulary(), decides how its name is written and whether an attribute is kept. Start and end
 * tags both take their name from html_name, so they match. Nodes other than elements, text and
 * CDATA write nothing, and their children are not visited.
 */
#include "core/html/xhtml.h"

#include <libxml/tree.h>

#include "core/html/elements.h"
#include "core/html/serialize.h"
#include "core/util/util.h"

namespace html::xhtml {
namespace {

enum class Vocabulary { Html, Svg, MathMl, XLink, Xml, Other };

Vocabulary vocabulary(const xmlNs* ns) {
  // Attributes without a prefix have no namespace even inside SVG, so they land here and keep
  // their name.
  if (ns == nullptr || ns->href == nullptr) return Vocabulary::Html;
  const std::string_view uri(reinterpret_cast<const char*>(ns->href));
  if (uri == kNamespace) return Vocabulary::Html;
  if (uri == "http://www.w3.org/2000/svg") return Vocabulary::Svg;
  if (uri == "http://www.w3.org/1998/Math/MathML") return Vocabulary::MathMl;
  if (uri == "http://www.w3.org/1999/xlink") return Vocabulary::XLink;
  if (uri == "http://www.w3.org/XML/1998/namespace") return Vocabulary::Xml;
  return Vocabulary::Other;
}

bool is_foreign(const xmlNode* element) {
  const Vocabulary v = vocabulary(element->ns);
  return v == Vocabulary::Svg || v == Vocabulary::MathMl;
}

std::string_view local_name(const xmlNode* node) {
  return reinterpret_cast<const char*>(node->name);
}

// The name an element is written under in HTML: its local name, without the
// prefix the document gave it, so the HTML parser places "svg:circle" in SVG
// (inside an svg element) and reads "xhtml:p" as a p.
std::string html_name(const xmlNode* element) {
  if (is_foreign(element)) return std::string(local_name(element));
  return util::ascii_lower(local_name(element));
}

void append_start_tag(std::string& out, const xmlNode* element, std::string_view name) {
  out.push_back('<');
  out.append(name);
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    std::string attr_name;
    std::string_view local(reinterpret_cast<const char*>(attr->name));
    switch (vocabulary(attr->ns)) {
      case Vocabulary::Html:
        attr_name = local;
        break;
      case Vocabulary::XLink:
        attr_name = "xlink:" + std::string(local);
        break;
      case Vocabulary::Xml:
        attr_name = "xml:" + std::string(local);
        break;
      default:
        continue;  // another vocabulary's attribute means nothing to HTML
    }
    std::string value;
    // libxml2 holds an attribute's value as a list of child nodes, so the pieces are joined before
    // escaping. With no children the attribute is written as name="".
    for (const xmlNode* child = attr->children; child != nullptr; child = child->next) {
      if (child->content != nullptr) value.append(reinterpret_cast<const char*>(child->content));
    }
    out.push_back(' ');
    out.append(attr_name);
    out.append("=\"");
    out.append(serialize::escape_attribute(value));
    out.push_back('"');
  }
  out.push_back('>');
}

}  // namespace

void append_element(std::string& out, const xmlNode& element) {
  const xmlNode* current = &element;
  for (;;) {
    bool descended = false;
    if (current->type == XML_ELEMENT_NODE) {
      const std::string name = html_name(current);
      append_start_tag(out, current, name);
      if (current->children != nullptr) {
        current = current->children;
        descended = true;
      } else if (is_foreign(current) || !elements::is_void(name)) {
        // A childless div becomes <div></div>, since HTML ignores a closing slash there, while br
        // gets no end tag.
        out.append("</").append(name).push_back('>');
      }
    } else if ((current->type == XML_TEXT_NODE || current->type == XML_CDATA_SECTION_NODE) &&
               current->content != nullptr) {
      serialize::append_text(out, reinterpret_cast<const char*>(current->content));
    }
    // The new node is not written yet; climbing now would close the parent of an only child too
    // early.
    if (descended) continue;
    // Close every element whose last child this was.
    while (current != &element && current->next == nullptr) {
      // With <p>a<b>c</b></p> as the root, "c" has no next, so this writes </b>, then </p>, and
      // stops.
      current = current->parent;
      out.append("</").append(html_name(current)).push_back('>');
    }
    // Tested before moving to next, so the root's own siblings are never written.
    if (current == &element) return;
    current = current->next;
  }
}

}  // namespace html::xhtml
