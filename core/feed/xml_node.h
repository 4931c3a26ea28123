// What the feed format readers share about libxml2's tree: the vocabularies
// (namespaces) they know, texts and attributes, the xml:base values in scope,
// and the error sink that keeps a parse's first error in words a user may see.
// Pure functions; any thread.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/feed/dates.h"

namespace feed::xml_node {

enum class Ns { None, Rss, Atom, Dc, Content, Media, Itunes, Rdf, Xhtml, Other };

// The vocabulary of a namespace URI (null: none).
Ns classify_ns(const xmlChar* href);
Ns ns_of(const xmlNode* node);
std::string_view local_name(const xmlNode* node);

// An RSS element of the core vocabulary, in whichever namespace the version uses.
bool is_rss(const xmlNode* node, std::string_view name);
bool is(const xmlNode* node, Ns ns, std::string_view name);
// Atom documents without the namespace declaration are read as Atom too.
bool is_atom(const xmlNode* node, std::string_view name);

// The text of the node's subtree, elements' tags left out.
std::string text_of(const xmlNode* node);
// The value of the attribute `name` (any namespace); nullopt when there is none.
std::optional<std::string> attribute(const xmlNode* node, const char* name);
// The attribute's value trimmed and lower-cased; empty when there is none.
std::string trimmed_lower_attribute(const xmlNode* node, const char* name);

template <class Fn>
void for_each_child_element(const xmlNode* node, Fn&& fn) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) fn(child);
  }
}

// The xml:base values in scope of `node`, its own included, outermost first.
std::vector<std::string> bases_of(const xmlNode* node);

inline std::optional<std::int64_t> date_of(const xmlNode* node) {
  return dates::parse_date(text_of(node));
}

// Keeps the first error of a parse, as "line N: message" (the parser's
// English) or, for the parser's limits, in our words.
struct ErrorSink {
  std::optional<std::string> first;
};

// A structured error handler whose context is an ErrorSink.
void collect_error(void* context, xmlErrorPtr error);

}  // namespace feed::xml_node
