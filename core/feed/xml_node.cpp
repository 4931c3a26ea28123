/*
 * Reads libxml2 nodes for the feed readers without changing the tree. Namespace URIs are sorted
 * into a small enum, and the element tests combine that with the local name, so the prefix a
 * document chose plays no part. Texts and attribute values are copied into strings of their own,
 * while local_name returns a view into the node. The error handler works apart from the tree and
 * writes only to the sink it is given.
 */
#include "core/feed/xml_node.h"

#include <algorithm>

#include "core/html/xhtml.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::xml_node {
namespace {

// xml:base of `node` itself, when it has one.
std::optional<std::string> xml_base(const xmlNode* node) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    // A plain base attribute has no namespace and is skipped; only the one bound to the XML
    // namespace counts.
    if (attr->ns == nullptr || attr->ns->href == nullptr) continue;
    if (std::string_view(reinterpret_cast<const char*>(attr->name)) != "base") continue;
    if (std::string_view(reinterpret_cast<const char*>(attr->ns->href)) !=
        "http://www.w3.org/XML/1998/namespace")
      continue;
    std::string value;
    for (const xmlNode* child = attr->children; child != nullptr; child = child->next)
      if (child->content != nullptr) value.append(reinterpret_cast<const char*>(child->content));
    return value;
  }
  return std::nullopt;
}

}  // namespace

// A null URI gives None, while an unrecognised one gives Other, so foreign elements do not pass
// for elements without a namespace.
Ns classify_ns(const xmlChar* href) {
  if (href == nullptr) return Ns::None;
  std::string_view uri(reinterpret_cast<const char*>(href));
  if (uri == "http://www.w3.org/2005/Atom" || uri == "http://purl.org/atom/ns#") return Ns::Atom;
  if (uri == "http://purl.org/dc/elements/1.1/" || uri == "http://purl.org/dc/terms/") {
    return Ns::Dc;
  }
  if (uri == "http://purl.org/rss/1.0/modules/content/") return Ns::Content;
  // Matched by prefix, so the address counts with or without its trailing slash.
  if (uri.starts_with("http://search.yahoo.com/mrss")) return Ns::Media;
  // Apple's own documents have spelt it with capitals ("DTDs/Podcast"), and
  // its sample with an example.com host that feeds copied.
  if (util::ascii_iequals(uri, "http://www.itunes.com/dtds/podcast-1.0.dtd") ||
      util::ascii_iequals(uri, "https://www.itunes.com/dtds/podcast-1.0.dtd") ||
      util::ascii_iequals(uri, "http://example.com/dtds/podcast-1.0.dtd")) {
    return Ns::Itunes;
  }
  if (uri == html::xhtml::kNamespace) return Ns::Xhtml;
  if (uri == "http://www.w3.org/1999/02/22-rdf-syntax-ns#") return Ns::Rdf;
  if (uri == "http://purl.org/rss/1.0/" || uri == "http://my.netscape.com/rdf/simple/0.9/" ||
      uri == "http://backend.userland.com/rss2" || uri == "http://backend.userland.com/rss") {
    return Ns::Rss;
  }
  return Ns::Other;
}

Ns ns_of(const xmlNode* node) { return classify_ns(node->ns ? node->ns->href : nullptr); }

std::string_view local_name(const xmlNode* node) {
  return reinterpret_cast<const char*>(node->name);
}

// An element without a namespace passes both this test and is_atom for the same name, so the
// caller has to know which format it is reading.
bool is_rss(const xmlNode* node, std::string_view name) {
  Ns ns = ns_of(node);
  return (ns == Ns::None || ns == Ns::Rss) && local_name(node) == name;
}

bool is(const xmlNode* node, Ns ns, std::string_view name) {
  return ns_of(node) == ns && local_name(node) == name;
}

bool is_atom(const xmlNode* node, std::string_view name) {
  Ns ns = ns_of(node);
  return (ns == Ns::Atom || ns == Ns::None) && local_name(node) == name;
}

std::string text_of(const xmlNode* node) {
  std::string out;
  if (node->children == nullptr) return out;
  const xmlNode* current = node->children;
  // Walks the subtree in document order without recursion, so deep nesting costs no call stack.
  // For "<a>x<b>y</b>z</a>" it takes x, goes down to y, climbs to b, moves on to z, then climbs to
  // a and returns "xyz".
  while (current != nullptr) {
    if ((current->type == XML_TEXT_NODE || current->type == XML_CDATA_SECTION_NODE) &&
        current->content != nullptr) {
      out.append(reinterpret_cast<const char*>(current->content));
    }
    if (current->type == XML_ELEMENT_NODE && current->children != nullptr) {
      current = current->children;
      continue;
    }
    while (current != nullptr && current->next == nullptr) {
      current = current->parent;
      // Tested before the node's own next is looked at; otherwise the walk would run on into its
      // siblings.
      if (current == node) return out;
    }
    if (current != nullptr) current = current->next;
  }
  return out;
}

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    // The first attribute with this local name wins, so a prefixed one can answer ahead of a plain
    // one written later.
    if (std::string_view(reinterpret_cast<const char*>(attr->name)) != name) continue;
    std::string value;
    for (const xmlNode* child = attr->children; child != nullptr; child = child->next) {
      if (child->content != nullptr) value.append(reinterpret_cast<const char*>(child->content));
    }
    return value;
  }
  return std::nullopt;
}

std::string trimmed_lower_attribute(const xmlNode* node, const char* name) {
  // A missing attribute and a blank one look the same here; use attribute() to tell them apart.
  return util::ascii_lower(util::utf8::trim(attribute(node, name).value_or("")));
}

std::vector<std::string> bases_of(const xmlNode* node) {
  std::vector<std::string> bases;
  // The reader keeps the open ancestors of the element it expanded.
  for (const xmlNode* at = node; at != nullptr && at->type == XML_ELEMENT_NODE; at = at->parent)
    if (auto base = xml_base(at)) bases.push_back(std::move(*base));
  std::reverse(bases.begin(), bases.end());
  return bases;
}

// The cast is unchecked, so context must point to an ErrorSink that lives as long as the parse.
void collect_error(void* context, xmlErrorPtr error) {
  auto* sink = static_cast<ErrorSink*>(context);
  // Later errors are often consequences of the first, so a filled sink is left alone; warnings lie
  // below XML_ERR_ERROR and do not fill it.
  if (sink->first || error == nullptr || error->level < XML_ERR_ERROR) return;
  const std::string line = std::to_string(error->line);
  // The parser's limits (10 MB in one text, attribute or lookahead, and its nesting depth)
  // come with its own English and the codes of a failed allocation or an internal fault.
  if (error->code == XML_ERR_NO_MEMORY) {
    sink->first = "第 " + line + " 行：一段文字超过 10MB 上限，无法读取";
    return;
  }
  if (error->code == XML_ERR_INTERNAL_ERROR) {
    sink->first = "第 " + line + " 行：内容超出解析上限（单项超过 10MB 或嵌套过深），无法读取";
    return;
  }
  std::string message = error->message ? error->message : "malformed XML";
  // libxml2 ends its messages with a newline, which would otherwise stay in the stored line.
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  sink->first = "line " + line + ": " + message;
}

}  // namespace feed::xml_node
