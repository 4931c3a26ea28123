// Audio and video enclosures of feed entries, appended to the article HTML as
// playable figures unless the content already shows them. Pure functions;
// any thread (the compiled selector is shared read-only).
#pragma once

#include <string>
#include <unordered_set>

#include "core/feed/reader.h"
#include "core/html/dom.h"
#include "core/html/selector.h"

namespace feed::media {

// Adds the `src` value (exactly as written) of every element under `root`
// that `selector` matches, in document order; matches without `src` add
// nothing.
void collect_src(const html::dom::Node& root, const html::selector::Selector& selector,
                 std::unordered_set<std::string>& set);

// Appends "<figure><audio|video controls preload="none" src="…"></…></figure>"
// to `content_html` for each http(s) audio or video media content of `entry`
// whose address is neither in an audio, video or source element of the
// content nor listed earlier. Never fails.
void append_enclosures(std::string& content_html, const reader::Entry& entry);

}  // namespace feed::media
