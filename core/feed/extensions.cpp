/*
 * Maps child elements from shared vocabularies onto an entry, one call per child, and settles the
 * leftovers at the end. read_extension dispatches on namespace and local name: values that belong
 * to the entry are written straight into it, weaker ones go into the Fallbacks that the caller
 * keeps for that entry. Media elements become MediaObjects, with their descriptions and titles
 * going to the same Fallbacks. finish_entry has to run after the last child, because only then is
 * it known whether the entry has a summary and title of its own.
 */
#include "core/feed/extensions.h"

#include "core/feed/xml_node.h"
#include "core/util/utf8.h"

namespace feed::extensions {

using entry_text::Body;
using entry_text::html_body;
using entry_text::non_empty;
using entry_text::text_body;
using entry_text::xhtml_body;
using reader::Entry;
using reader::MediaContent;
using reader::MediaObject;
using xml_node::attribute;
using xml_node::bases_of;
using xml_node::date_of;
using xml_node::for_each_child_element;
using xml_node::is;
using xml_node::local_name;
using xml_node::Ns;
using xml_node::ns_of;
using xml_node::text_of;

MediaContent media_content(const xmlNode* node, const char* url_attribute) {
  MediaContent content;
  std::optional<std::string> written = attribute(node, url_attribute);
  // The address is kept twice: `written` as the feed has it, only trimmed, and `url` only if it
  // parses as absolute. A relative "a/b.mp3" therefore leaves `url` empty but survives in
  // `written`. The copy must come before the move on the next line.
  if (written) content.written = std::string(util::utf8::trim(*written));
  content.url = entry_text::absolute_url(std::move(written));
  content.content_type = non_empty(attribute(node, "type"));
  return content;
}

namespace {

// media:description and media:title are plain text unless type="html".
void read_media_text(const xmlNode* node, Fallbacks& fallbacks) {
  const bool is_html = attribute(node, "type") == "html";
  // The first description and the first title win; later ones are ignored. Other media elements
  // match neither branch, so callers may pass any of them.
  if (local_name(node) == "description" && !fallbacks.media_description) {
    fallbacks.media_description = is_html ? html_body(node) : text_body(text_of(node));
  } else if (local_name(node) == "title" && !fallbacks.media_title) {
    fallbacks.media_title = text_of(node);
    fallbacks.media_title_is_html = is_html;
  }
}

// The thumbnails, descriptions and titles inside a media:content or media:group.
void read_media_children(const xmlNode* node, MediaObject& object, Fallbacks& fallbacks) {
  for_each_child_element(node, [&](const xmlNode* child) {
    if (is(child, Ns::Media, "thumbnail")) {
      if (auto uri = attribute(child, "url")) object.thumbnails.push_back(std::move(*uri));
    } else if (ns_of(child) == Ns::Media) {
      read_media_text(child, fallbacks);
    }
  });
}

// Media elements shared by RSS items and Atom entries; false when `child` is none.
bool read_media_object(const xmlNode* child, Entry& entry, Fallbacks& fallbacks) {
  Ns ns = ns_of(child);
  std::string_view name = local_name(child);
  if (ns == Ns::Media && name == "content") {
    MediaObject object;
    object.contents.push_back(media_content(child, "url"));
    read_media_children(child, object, fallbacks);
    entry.media.push_back(std::move(object));
  } else if (ns == Ns::Media && name == "group") {
    // A group becomes one MediaObject however many contents it holds: two contents with a
    // thumbnail each, plus one thumbnail on the group, give two contents and three thumbnails.
    MediaObject object;
    for_each_child_element(child, [&](const xmlNode* member) {
      if (is(member, Ns::Media, "content")) {
        object.contents.push_back(media_content(member, "url"));
        read_media_children(member, object, fallbacks);
      }
    });
    // The group's own children come after those of its contents, so a description or title inside
    // a content beats one written directly on the group. The contents met again here add nothing.
    read_media_children(child, object, fallbacks);
    entry.media.push_back(std::move(object));
  } else if (ns == Ns::Media && name == "thumbnail") {
    MediaObject object;
    if (auto uri = attribute(child, "url")) object.thumbnails.push_back(std::move(*uri));
    entry.media.push_back(std::move(object));
  } else if (ns == Ns::Itunes && name == "image") {
    MediaObject object;
    if (auto uri = attribute(child, "href")) object.thumbnails.push_back(std::move(*uri));
    entry.media.push_back(std::move(object));
  } else {
    return false;
  }
  return true;
}

// Depends on read_media_object appending exactly one object whenever it returns true, since back()
// must be the object just read. The bases are stored beside it because thumbnail addresses are
// kept as written and may be relative.
bool read_media(const xmlNode* child, Entry& entry, Fallbacks& fallbacks) {
  if (!read_media_object(child, entry, fallbacks)) return false;
  entry.media.back().bases = bases_of(child);
  return true;
}

}  // namespace

void read_extension(const xmlNode* child, Entry& entry, Fallbacks& fallbacks) {
  Ns ns = ns_of(child);
  std::string_view name = local_name(child);
  if (ns == Ns::Content && name == "encoded") {
    // content:encoded and an XHTML body compete for the same field, and whichever comes first in
    // the document is kept. The markup is set together with the text so the two always describe
    // the same source.
    if (!entry.content) {
      Body body = html_body(child);
      entry.content = std::move(body.html);
      entry.content_markup = body.markup;
    }
  } else if (ns == Ns::Xhtml && name == "body") {
    if (!entry.content) {
      Body body = xhtml_body(child);
      entry.content = std::move(body.html);
      entry.content_markup = body.markup;
    }
  } else if (ns == Ns::Dc && (name == "creator" || name == "author")) {
    // Authors accumulate instead of the first one winning, so a dc:creator and an itunes:author
    // with the same name give two entries.
    entry.authors.push_back({text_of(child), std::nullopt});
  } else if (ns == Ns::Dc && (name == "date" || name == "issued")) {
    if (!entry.published) entry.published = date_of(child);
  } else if (ns == Ns::Dc && name == "modified") {
    if (!entry.updated) entry.updated = date_of(child);
  } else if (ns == Ns::Dc && name == "title") {
    if (!entry.title) entry.title = text_of(child);
  } else if (ns == Ns::Dc && name == "description") {
    if (!fallbacks.dc_description) fallbacks.dc_description = html_body(child);
  } else if (ns == Ns::Atom && name == "link") {
    if (auto href = attribute(child, "href")) {
      entry.links.push_back(
          {std::move(*href), attribute(child, "rel").value_or(""), attribute(child, "type"), {}});
    }
  } else if (ns == Ns::Atom && name == "updated") {
    // Assigned without a check, unlike dc:modified above: atom:updated replaces a date that
    // dc:modified set earlier, and a dc:modified that follows finds the field taken.
    entry.updated = date_of(child);
  } else if (ns == Ns::Itunes && name == "author") {
    entry.authors.push_back({text_of(child), std::nullopt});
  } else if (ns == Ns::Itunes && name == "summary") {
    if (!fallbacks.itunes_summary) fallbacks.itunes_summary = html_body(child);
  } else if (ns == Ns::Media && (name == "description" || name == "title")) {
    // Must stay ahead of the final branch, as read_media_object does not recognise a description
    // or title that stands directly in the entry.
    read_media_text(child, fallbacks);
  } else {
    read_media(child, entry, fallbacks);
  }
}

void finish_entry(Entry& entry, Fallbacks& fallbacks) {
  // A blank summary counts as missing. The candidates are tried in the order listed and the loop
  // stops at the first one present, so dc:description beats itunes:summary, which beats
  // media:description. The text is moved out, which leaves the fallbacks spent.
  if (!entry.summary || util::utf8::trim(*entry.summary).empty()) {
    for (std::optional<Body>* candidate :
         {&fallbacks.dc_description, &fallbacks.itunes_summary, &fallbacks.media_description}) {
      if (!*candidate) continue;
      entry.summary = std::move((*candidate)->html);
      entry.summary_markup = (*candidate)->markup;
      break;
    }
  }
  // Here only an absent title is replaced. The HTML flag travels with the text, because it tells
  // how that text is to be read.
  if (!entry.title && fallbacks.media_title) {
    entry.title = std::move(fallbacks.media_title);
    entry.title_is_html = fallbacks.media_title_is_html;
  }
}

std::optional<std::string> itunes_image(const xmlNode* node) {
  // Going through non_empty lets a blank href fall through to url instead of hiding it.
  std::optional<std::string> href = non_empty(attribute(node, "href"));
  return href ? href : non_empty(attribute(node, "url"));
}

}  // namespace feed::extensions
