// Reads RSS 0.9x/1.0/2.0, RDF, Atom and JSON Feed documents into one model of
// feeds and entries, keeping texts as the document gives them (no trimming, no
// URL resolution); bodies become HTML (plain text escaped, inline XHTML written
// out as HTML). XML goes through libxml2 with network access, DTD loading and
// entity substitution off. Each format has its reader (rss, atom, json_feed),
// over the shared XML helpers (xml_node), bodies (entry_text) and the
// vocabularies RSS and Atom share (extensions). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/feed/dates.h"

namespace feed::reader {

struct Link {
  std::string href;
  std::string rel;  // empty when the element names none
  std::optional<std::string> media_type;
  // The xml:base values in scope of an Atom link (the feed's, the entry's,
  // its own), outermost first; each is relative to the one before it.
  std::vector<std::string> bases;
};

struct Person {
  std::string name;
  std::optional<std::string> email;
};

struct MediaContent {
  std::optional<std::string> url;  // serialised absolute URL; absent when not absolute
  std::optional<std::string> content_type;
  std::string written;  // the address as written, trimmed, for resolving a relative one
};

// One enclosure, media:content, media:group or attachment with its thumbnails.
struct MediaObject {
  std::vector<MediaContent> contents;
  std::vector<std::string> thumbnails;  // image URIs as written
  std::vector<std::string> bases;       // xml:base values in scope, as Link's
};

// What an entry's body was written as, which decides how much of it is
// still to be decoded. Bodies reach the Entry as HTML in every case.
enum class Markup {
  Html,   // HTML source: RSS descriptions, Atom type="html"; may hold escaped markup
  Xhtml,  // inline XHTML, written out here as HTML (elements by their local names)
  Text,   // plain text (Atom type="text", JSON content_text), escaped here
};

struct Entry {
  std::string id;  // empty when the entry carries none
  std::optional<std::string> title;
  bool title_is_html = false;  // Atom type="html", or Atom 0.3 mode="escaped" HTML
  std::vector<Link> links;
  std::vector<Person> authors;
  std::optional<std::int64_t> published;  // Unix seconds
  std::optional<std::int64_t> updated;
  // The body of the entry's content, as HTML (content:encoded, xhtml:body,
  // Atom content), and its summary (description, else dc:description, else
  // itunes:summary, else a media description).
  std::optional<std::string> content;
  Markup content_markup = Markup::Html;
  std::optional<std::string> summary;
  Markup summary_markup = Markup::Html;
  std::vector<MediaObject> media;
  // The xml:base values in scope of the content (else the summary) element,
  // its own included, as Link's: the base of the entry's HTML.
  std::vector<std::string> html_bases;
};

struct Feed {
  std::optional<std::string> title;
  bool title_is_html = false;  // as Entry's
  std::vector<Link> links;
  std::optional<std::string> logo;
  std::optional<std::string> icon;
  std::vector<std::string> logo_bases;  // xml:base values in scope, as Link's
  std::vector<std::string> icon_bases;
  std::vector<Entry> entries;
};

// The feed in `text` (UTF-8). A text whose first non-blank character is "{"
// is read as JSON Feed 1.x, anything else as XML. Fails with FeedParse
// carrying the XML or JSON parser's message, or saying that the document is
// no feed or an unsupported JSON Feed version.
Result<Feed> read_feed(std::string_view text);

// Dates as the formats write them (core/feed/dates.h).
using dates::parse_date;

}  // namespace feed::reader
