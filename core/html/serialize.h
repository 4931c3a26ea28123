// Writes a DOM tree back as HTML text with the HTML fragment serialisation
// rules: void elements without end tags, raw text inside script, style, xmp,
// iframe, noembed, noframes and plaintext, and escaped text everywhere else
// (noscript included, as the parser runs with scripting disabled). A pre,
// textarea or listing whose text starts with a line feed gets one more, which
// the parser drops again. Output is deterministic: attributes in their stored
// order, values always in double quotes. Pure functions, any thread (the tree
// must not change meanwhile).
#pragma once

#include <string>
#include <string_view>

#include "core/html/dom.h"

namespace html::serialize {

struct Options {
  // Besides "&", U+00A0 and '"', also writes "'" as "&#39;" and "<", ">" as
  // "&lt;", "&gt;" in attribute values, so a later pattern search over the
  // markup can never mistake text inside a value for an attribute or a tag.
  // Off gives exactly the standard serialisation.
  bool escape_markup_in_attributes = true;
};

// The node with its subtree. A document node gives the same as inner_html.
std::string outer_html(const dom::Node& node, const Options& options = {});

// The node's children, as a fragment.
std::string inner_html(const dom::Node& node, const Options& options = {});

// Appends the start tag of `element` as the serialiser writes it (without the
// extra line feed of a pre, textarea or listing).
void append_start_tag(std::string& out, const dom::Node& element, const Options& options = {});

// Appends `text` escaped as the serialiser escapes text.
void append_text(std::string& out, std::string_view text);

// An attribute value or text escaped as the serialiser escapes them.
std::string escape_attribute(std::string_view value, const Options& options = {});
std::string escape_text(std::string_view text);

}  // namespace html::serialize
