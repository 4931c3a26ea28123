// Writes XHTML (an element tree libxml2 parsed) out as HTML, for the feed
// bodies that arrive as inline XHTML: elements by their local names (those of
// SVG and MathML in their own case, the rest lower-cased), void elements
// without end tags, text escaped as the serialiser escapes it (never raw, not
// even in a script), comments, processing instructions, namespace
// declarations and other vocabularies' attributes left out. Walks without
// recursion. Pure functions; any thread (the tree must not change meanwhile).
#pragma once

#include <string>
#include <string_view>

struct _xmlNode;  // libxml2's xmlNode

namespace html::xhtml {

inline constexpr std::string_view kNamespace = "http://www.w3.org/1999/xhtml";

// Appends `element` and its subtree as HTML.
void append_element(std::string& out, const _xmlNode& element);

}  // namespace html::xhtml
