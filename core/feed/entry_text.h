// The bodies and values the feed format readers hand on: an entry's HTML from
// an element written as HTML source, inline XHTML or plain text, and the
// addresses and types they read off it. Pure functions; any thread.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/feed/reader.h"

namespace feed::entry_text {

struct Body {
  std::string html;
  reader::Markup markup = reader::Markup::Html;
};

// A body written as HTML source, as RSS descriptions are: the text as it is,
// elements written into it unescaped written out as HTML.
Body html_body(const xmlNode* node);
// Plain text, escaped.
Body text_body(std::string_view text);
// Inline XHTML written out as HTML; Atom wraps it in one div, which is not part of the body.
Body xhtml_body(const xmlNode* node);

// The text, trimmed, as a serialised absolute URL; nullopt when it is none.
std::optional<std::string> absolute_url(std::optional<std::string> text);
// The text unless it is blank.
std::optional<std::string> non_empty(std::optional<std::string> text);

}  // namespace feed::entry_text
