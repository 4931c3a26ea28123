// The vocabularies that RSS items and Atom entries share beside their own:
// Dublin Core, content:encoded, an XHTML body, iTunes, Media RSS and atom:link
// inside RSS. What they give besides an entry's own title and summary is kept
// as a fallback and taken only when the entry has nothing better. Pure
// functions; any thread.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>

#include "core/feed/entry_text.h"
#include "core/feed/reader.h"

namespace feed::extensions {

// What an entry may give besides its own title and body (see finish_entry).
struct Fallbacks {
  std::optional<entry_text::Body> dc_description;
  std::optional<entry_text::Body> itunes_summary;
  std::optional<entry_text::Body> media_description;
  std::optional<std::string> media_title;
  bool media_title_is_html = false;
};

// One media content of an enclosure or media:content, its address in `url_attribute`.
reader::MediaContent media_content(const xmlNode* node, const char* url_attribute);

// Reads `child`, an element of another vocabulary than the entry's own, into
// the entry or its fallbacks; anything unknown is passed over.
void read_extension(const xmlNode* child, reader::Entry& entry, Fallbacks& fallbacks);

// The summary, in the order a reader looks for one, and the media title for
// an entry without a title of its own.
void finish_entry(reader::Entry& entry, Fallbacks& fallbacks);

// A podcast's picture (itunes:image): href, as Apple documents it; some feeds
// write url instead. nullopt when both are absent or blank.
std::optional<std::string> itunes_image(const xmlNode* node);

}  // namespace feed::extensions
