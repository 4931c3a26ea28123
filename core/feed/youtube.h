// Embedded YouTube players in article HTML turned into links to their watch
// pages, before the sanitiser's allow-list would drop them. Pure functions;
// any thread (the compiled pattern is shared read-only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace feed::youtube {

// Every iframe whose src is a YouTube embed address ("/embed/" and an
// 11-character id, on youtube.com or youtube-nocookie.com, bare or with www.)
// becomes <p><a href="https://www.youtube.com/watch?v=ID" data-tl-youtube="ID">…</a></p>;
// every other iframe stays as written. An iframe is its start tag through
// its end tag, or, when no end tag follows, a start tag written self-closed
// ("…/>") alone; tags are read as the tree builder reads body content (see
// feed::sanitize::unwrap_noscript), so the text of an iframe left in place holds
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

}  // namespace feed::youtube
