// Audio and video in article HTML: enclosures of feed entries appended as
// playable figures unless the content already shows them, and embedded
// YouTube players turned into links to their watch pages. Pure functions;
// any thread (the compiled patterns are shared read-only).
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

// Every iframe whose src is a YouTube embed address ("/embed/" and an
// 11-character id, on youtube.com or youtube-nocookie.com, bare or with www.)
// becomes <p><a href="https://www.youtube.com/watch?v=ID" data-tl-youtube="ID">…</a></p>;
// every other iframe stays as written. An iframe is its start tag through
// its end tag, or, when no end tag follows, a start tag written self-closed
// ("…/>") alone; tags are read as the tree builder reads body content (see
// sanitize::unwrap_noscript), so the text of an iframe left in place holds
// no further iframes. Returns `html` itself (moved, not copied) when nothing
// changes. Never fails.
std::string rewrite_youtube_iframes(std::string html);

// The link markup that replaces one matched iframe (its start tag through its
// end tag, or a self-closed start tag alone), or nothing when it is not a
// player. Never fails.
std::optional<std::string> youtube_link(std::string_view iframe_html);

// Whether `id` has the form of a video id the rewrite writes: exactly 11
// characters of [A-Za-z0-9_-].
bool is_youtube_id(std::string_view id);

}  // namespace feed::media
