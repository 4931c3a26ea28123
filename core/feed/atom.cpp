#include "core/feed/atom.h"

#include "core/feed/extensions.h"
#include "core/feed/xml_node.h"
#include "core/util/base64.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::atom {

using entry_text::Body;
using entry_text::html_body;
using entry_text::text_body;
using entry_text::xhtml_body;
using extensions::Fallbacks;
using reader::Entry;
using reader::Feed;
using reader::Link;
using reader::Markup;
using reader::MediaContent;
using reader::MediaObject;
using reader::Person;
using xml_node::attribute;
using xml_node::bases_of;
using xml_node::date_of;
using xml_node::for_each_child_element;
using xml_node::is_atom;
using xml_node::local_name;
using xml_node::Ns;
using xml_node::ns_of;
using xml_node::text_of;
using xml_node::trimmed_lower_attribute;

namespace {

// Whether an Atom text construct holds HTML as text: type="html" (Atom 1.0),
// or a text/html type, or Atom 0.3's mode="escaped" without a plain type.
bool is_html_text(const xmlNode* node) {
  const std::string type = util::ascii_lower(attribute(node, "type").value_or(""));
  if (type == "html" || type == "text/html") return true;
  return attribute(node, "mode") == "escaped" && (type.empty() || type == "text/html");
}

bool is_plain_type(std::string_view type) { return type == "text" || type == "text/plain"; }
bool is_xhtml_type(std::string_view type) {
  return type == "xhtml" || type == "application/xhtml+xml";
}

// The text of an Atom 0.3 construct in mode="base64", decoded (invalid UTF-8 repaired);
// nullopt when the text is no base64.
std::optional<std::string> base64_text(const xmlNode* node) {
  std::string packed;
  for (char c : text_of(node)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') packed.push_back(c);
  }
  auto bytes = util::base64::decode(packed);
  if (!bytes.ok()) return std::nullopt;
  return util::utf8::to_valid(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The body of a content or summary element. Atom 1.0 names the kind in
// type ("text", "html", "xhtml"); Atom 0.3 gives a MIME type and says in mode
// whether the body is inline XML (the default), escaped or base64.
Body atom_body(const xmlNode* node) {
  const std::string type = trimmed_lower_attribute(node, "type");
  const std::string mode = trimmed_lower_attribute(node, "mode");
  if (mode == "base64") {
    std::optional<std::string> decoded = base64_text(node);
    if (!decoded) return text_body(text_of(node));
    if (type == "text/html" || is_xhtml_type(type)) return {std::move(*decoded), Markup::Html};
    return text_body(*decoded);
  }
  if (mode == "escaped") {
    if (is_plain_type(type)) return text_body(text_of(node));
    return {text_of(node), Markup::Html};
  }
  if (is_xhtml_type(type)) return xhtml_body(node);
  if (is_plain_type(type)) return text_body(text_of(node));
  // "html", and an untyped body, which feeds fill with HTML more often than
  // with the plain text the format means by it.
  return html_body(node);
}

// A title, and whether it is HTML (is_html_text); Atom 0.3 may give it in base64 as it
// may a body.
void read_atom_title(const xmlNode* node, std::optional<std::string>& title, bool& is_html) {
  if (trimmed_lower_attribute(node, "mode") == "base64") {
    if (std::optional<std::string> decoded = base64_text(node)) {
      const std::string type = trimmed_lower_attribute(node, "type");
      title = std::move(decoded);
      is_html = type == "text/html" || is_xhtml_type(type);
      return;
    }
  }
  title = text_of(node);
  is_html = is_html_text(node);
}

Link atom_link(const xmlNode* node) {
  return Link{attribute(node, "href").value_or(""), attribute(node, "rel").value_or(""),
              attribute(node, "type"), bases_of(node)};
}

Person atom_person(const xmlNode* node) {
  Person person;
  for_each_child_element(node, [&](const xmlNode* child) {
    if (is_atom(child, "name")) person.name = text_of(child);
    if (is_atom(child, "email")) person.email = text_of(child);
  });
  return person;
}

}  // namespace

Entry read_entry(const xmlNode* node) {
  Entry entry;
  Fallbacks fallbacks;
  for_each_child_element(node, [&](const xmlNode* child) {
    Ns ns = ns_of(child);
    std::string_view name = local_name(child);
    if (ns == Ns::Atom || ns == Ns::None) {
      if (name == "id") {
        entry.id = text_of(child);
      } else if (name == "title") {
        if (!entry.title) read_atom_title(child, entry.title, entry.title_is_html);
      } else if (name == "link") {
        Link link = atom_link(child);
        if (link.rel == "enclosure") {
          MediaObject object;
          MediaContent content;
          content.url = entry_text::absolute_url(link.href);
          content.written = std::string(util::utf8::trim(link.href));
          content.content_type = entry_text::non_empty(link.media_type);
          object.contents.push_back(std::move(content));
          object.bases = link.bases;
          entry.media.push_back(std::move(object));
        }
        entry.links.push_back(std::move(link));
      } else if (name == "author") {
        entry.authors.push_back(atom_person(child));
      } else if (name == "published" || name == "issued") {
        if (!entry.published) entry.published = date_of(child);
      } else if (name == "updated" || name == "modified") {
        if (!entry.updated) entry.updated = date_of(child);
      } else if (name == "content") {
        // Out-of-line content (src=...) has no body here.
        if (!entry.content && !attribute(child, "src")) {
          Body body = atom_body(child);
          entry.content = std::move(body.html);
          entry.content_markup = body.markup;
          entry.html_bases = bases_of(child);
        }
      } else if (name == "summary") {
        if (!entry.summary) {
          Body body = atom_body(child);
          entry.summary = std::move(body.html);
          entry.summary_markup = body.markup;
          if (!entry.content) entry.html_bases = bases_of(child);
        }
      }
    } else {
      extensions::read_extension(child, entry, fallbacks);
    }
  });
  extensions::finish_entry(entry, fallbacks);
  return entry;
}

void read_feed_child(const xmlNode* child, Feed& feed, std::optional<std::string>& itunes) {
  Ns ns = ns_of(child);
  if (ns == Ns::Itunes && local_name(child) == "image" && !itunes)
    itunes = extensions::itunes_image(child);
  if (ns != Ns::Atom && ns != Ns::None) return;
  std::string_view name = local_name(child);
  if (name == "title" && !feed.title) {
    read_atom_title(child, feed.title, feed.title_is_html);
  } else if (name == "link") {
    feed.links.push_back(atom_link(child));
  } else if (name == "logo" && !feed.logo) {
    feed.logo = text_of(child);
    feed.logo_bases = bases_of(child);
  } else if (name == "icon" && !feed.icon) {
    feed.icon = text_of(child);
    feed.icon_bases = bases_of(child);
  }
}

}  // namespace feed::atom
