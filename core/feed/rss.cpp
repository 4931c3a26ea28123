/*
 * Maps RSS elements onto the reader's Entry and Feed. Both read_item and read_channel_child sort a
 * child by namespace first and local name second, so a prefixed title is not mistaken for the
 * plain one. In an item, children outside the RSS namespaces go to the extensions module with a
 * shared Fallbacks, which finish_entry takes once all children are read. Titles and logos keep the
 * first value found, while links, authors and enclosures add up in document order. Channel state
 * lives in the caller's arguments, which must be the same ones for each sibling.
 */
#include "core/feed/rss.h"

#include <algorithm>

#include "core/feed/extensions.h"
#include "core/feed/xml_node.h"
#include "core/url/url.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::rss {

using entry_text::Body;
using entry_text::html_body;
using extensions::Fallbacks;
using reader::Entry;
using reader::Feed;
using reader::Link;
using reader::MediaObject;
using reader::Person;
using xml_node::attribute;
using xml_node::date_of;
using xml_node::for_each_child_element;
using xml_node::is_rss;
using xml_node::local_name;
using xml_node::Ns;
using xml_node::ns_of;
using xml_node::text_of;

namespace {

// "editor@example.com (Jane Doe)" or a bare name or address.
Person rss_person(std::string text) {
  Person person;
  std::string_view trimmed = util::utf8::trim(text);
  std::size_t open = trimmed.find(" (");
  // The "@" must come before the bracket, so "Jane Doe (Editor)" stays a name.
  if (open != std::string_view::npos && trimmed.ends_with(")") &&
      trimmed.substr(0, open).find('@') != std::string_view::npos) {
    person.email = std::string(trimmed.substr(0, open));
    person.name = std::string(trimmed.substr(open + 2, trimmed.size() - open - 3));
  } else if (trimmed.find('@') != std::string_view::npos &&
             trimmed.find(' ') == std::string_view::npos) {
    person.email = std::string(trimmed);
  } else {
    // Keeps the text whole and untrimmed. trimmed points into text, so it must not be read after
    // this move.
    person.name = std::move(text);
  }
  return person;
}

// A guid is the item's address when it says so, or, as RSS 2.0 has it by
// default, when it does not say otherwise and is written as a web address
// (so "48213" is not taken for a page of the feed's site).
bool is_permalink(const xmlNode* guid, std::string_view id) {
  if (auto declared = attribute(guid, "isPermaLink")) {
    // Any declared value but "true" means no, even when the guid is a web address.
    return util::ascii_iequals(util::utf8::trim(*declared), "true");
  }
  auto parsed = url::parse(util::utf8::trim(id));
  return parsed.ok() && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

// Blank links and those with another rel, such as "enclosure", do not count, so a permalink guid
// can still supply the address.
bool has_article_link(const Entry& entry) {
  return std::any_of(entry.links.begin(), entry.links.end(), [](const Link& link) {
    return (link.rel.empty() || link.rel == "alternate") && !util::utf8::trim(link.href).empty();
  });
}

}  // namespace

Entry read_item(const xmlNode* item) {
  Entry entry;
  Fallbacks fallbacks;
  // Kept apart from entry.id so that even an empty guid rules out the "about" fallback.
  bool has_guid = false;
  // Acted on only after the loop, as a link may follow the guid.
  bool permalink = false;
  for_each_child_element(item, [&](const xmlNode* child) {
    Ns ns = ns_of(child);
    std::string_view name = local_name(child);
    if (ns == Ns::None || ns == Ns::Rss) {
      if (name == "guid") {
        // A repeated guid replaces both the id and the permalink answer, keeping the two in step.
        entry.id = text_of(child);
        has_guid = true;
        permalink = is_permalink(child, entry.id);
      } else if (name == "title") {
        if (!entry.title) entry.title = text_of(child);
      } else if (name == "link") {
        entry.links.push_back({text_of(child), "", std::nullopt, {}});
      } else if (name == "description") {
        if (!entry.summary) {
          Body body = html_body(child);
          entry.summary = std::move(body.html);
          entry.summary_markup = body.markup;
        }
      } else if (name == "author") {
        entry.authors.push_back(rss_person(text_of(child)));
      } else if (name == "pubDate") {
        if (!entry.published) entry.published = date_of(child);
      } else if (name == "enclosure") {
        MediaObject object;
        object.contents.push_back(extensions::media_content(child, "url"));
        entry.media.push_back(std::move(object));
      }
    } else {
      extensions::read_extension(child, entry, fallbacks);
    }
  });
  if (!has_guid) {
    if (auto about = attribute(item, "about")) entry.id = std::move(*about);  // RDF items
  }
  // Ahead of any blank <link>, which would only lead back to the feed.
  if (permalink && !has_article_link(entry)) {
    // Only the link is trimmed; entry.id keeps its text as read.
    entry.links.insert(entry.links.begin(),
                       Link{std::string(util::utf8::trim(entry.id)), "alternate", {}, {}});
  }
  extensions::finish_entry(entry, fallbacks);
  return entry;
}

std::optional<std::string> image_url(const xmlNode* image) {
  std::optional<std::string> found;
  for_each_child_element(image, [&](const xmlNode* child) {
    if (!found && is_rss(child, "url")) found = text_of(child);
  });
  return found;
}

void read_channel_child(const xmlNode* child, Feed& feed, std::vector<Link>& atom_links,
                        std::optional<std::string>& itunes) {
  Ns ns = ns_of(child);
  std::string_view name = local_name(child);
  if (ns == Ns::None || ns == Ns::Rss) {
    if (name == "title" && !feed.title) {
      feed.title = text_of(child);
    } else if (name == "link") {
      feed.links.push_back({text_of(child), "", std::nullopt, {}});
    } else if (name == "image" && !feed.logo) {
      // An image without a url leaves the logo unset, so a later image can still fill it.
      feed.logo = image_url(child);
    }
  } else if (ns == Ns::Atom && name == "link") {
    if (auto href = attribute(child, "href")) {
      atom_links.push_back(
          {std::move(*href), attribute(child, "rel").value_or(""), attribute(child, "type"), {}});
    }
  } else if (ns == Ns::Dc && name == "title" && !feed.title) {
    // Shares feed.title with the plain title, so whichever comes first in the document stays.
    feed.title = text_of(child);
  } else if (ns == Ns::Itunes && name == "image" && !itunes) {
    itunes = extensions::itunes_image(child);
  }
}

}  // namespace feed::rss
