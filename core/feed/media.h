// Audio and video in article HTML: enclosures of feed entries appended as
// playable figures unless the content already shows them, and the media of
// a feed's entry carried into its full text. Pure functions; any thread (the
// compiled patterns are shared read-only).
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// Appends to `target` every audio or video element of `source` (nested ones
// included, in document order) whose media address does not already occur in
// `target`'s markup as plain text: the element's own src (even an empty one,
// which always counts as present), else the src of its first descendant that
// has one; elements with neither are skipped. Each appended element is its
// outer HTML passed through the article sanitiser with `base`. Later elements
// also see what earlier ones appended. Never fails.
void append_missing_media(std::string_view source, std::string& target, std::string_view base);

// Appends "<figure><audio|video controls preload="none" src="…"></…></figure>"
// to `content_html` for each http(s) audio or video media content of `entry`
// whose address is neither in an audio, video or source element of the
// content nor listed earlier. Never fails.
void append_enclosures(std::string& content_html, const reader::Entry& entry);

}  // namespace feed::media
