// Turns a fetched feed document into the feed's title, site address and image
// and one article record per entry; also the plain text and the list image of
// article HTML, which other modules reuse. Pure functions of their arguments;
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/feed/reader.h"
#include "core/records/article.h"
#include "core/url/url.h"

namespace feed::parse {

// One entry as the format reader gives it.
using ParsedEntry = reader::Entry;

// One feed entry as the values of a new `articles` row.
using records::NewArticle;

struct ParsedFeed {
  std::string title;
  std::string site_url;
  std::optional<std::string> image;
  std::vector<NewArticle> articles;
};

// Which of `guids` the caller already holds, one flag each.
using KnownGuids = std::function<std::vector<bool>(std::span<const std::string> guids)>;

// The title and time of the article the caller holds under a guid, as convert_entry made
// them; nullopt when it holds none.
struct HeldArticle {
  std::string title;
  std::optional<std::int64_t> published_at;
};
using HeldUnder = std::function<std::optional<HeldArticle>(const std::string& guid)>;

// The feed in `body`, decoded with the charset of `content_type` (the whole
// header value) or the document's own, repaired, read and converted; links
// resolve against `document_url` when it is an absolute URL. With `known`, the
// entries whose guid it reports held are left out unconverted (it is asked once,
// for the entries whose guid comes from their id or link and for the values
// below). Fails with FeedParse carrying the XML or JSON reader's message.
//
// Entries without an id that share a link keep apart: the first of them takes the link as
// its guid, each later one a "gen:" value of the link, its title and its time. With
// `known`, one whose own value is held is left out, and a held link stays with the entry
// `held_under` describes for it (same title and time; none matching, each takes its own
// value); without `held_under`, with the first whose own value is not held.
Result<ParsedFeed> parse_feed(std::string_view body, std::optional<std::string_view> content_type,
                              std::string_view document_url, const KnownGuids& known = {},
                              const HeldUnder& held_under = {});

// The article for one entry; `base` (may be null) resolves its links and
// images. Never fails.
NewArticle convert_entry(const ParsedEntry& entry, const url::Url* base);

// The words of the HTML's text, one space apart, without the text of script,
// style and template elements. A text without "<" is only re-spaced (its
// character references stay as written). Never fails.
std::string html_to_text(std::string_view html);

// The address of the HTML's first img that has a src, resolved against `base`
// (may be null); nullopt when there is none, or when that src is blank or a
// "data:" URL. Never fails.
std::optional<std::string> first_image_url(std::string_view html, const url::Url* base);

// `text` resolved against `base` and serialised; `text` unchanged when there
// is no base or it does not resolve.
std::string resolve_url(const url::Url* base, std::string_view text);

}  // namespace feed::parse
