/*
 * Parses feed text into one Feed, choosing the JSON or the XML path by the first non-blank
 * character. On the XML path a streaming reader walks the document: the root element fixes the
 * format, and elements directly below it, or directly below an RSS channel, are expanded into
 * small trees for the atom and rss readers. Those readers fill the shared Feed, while the
 * channel's atom links and the itunes picture wait in locals until the walk has ended without
 * error.
 */
#include "core/feed/reader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <mutex>

#include "core/feed/atom.h"
#include "core/feed/json_feed.h"
#include "core/feed/rss.h"
#include "core/feed/xml_node.h"
#include "core/util/utf8.h"

namespace feed::reader {
namespace {

using xml_node::is_atom;
using xml_node::is_rss;
using xml_node::local_name;
using xml_node::Ns;
using xml_node::ns_of;

enum class Format { Rss, Atom };

// Frees the reader on every way out of read_xml, the early error returns included.
struct ReaderCloser {
  void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

Result<Feed> read_xml(std::string_view text) {
  if (util::utf8::trim(text).empty()) return Error::feed_parse("the document is empty");
  static std::once_flag init;
  // The parser's global state is set up once, since feeds may be read on several threads at the
  // same time.
  std::call_once(init, [] { xmlInitParser(); });

  // No network, no DTD loading, no entity substitution: a document can name
  // nothing outside itself. CDATA comes out as plain text.
  constexpr int kOptions =
      XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // The encoding named here overrides whatever the XML declaration claims, as the text is already
  // UTF-8.
  std::unique_ptr<xmlTextReader, ReaderCloser> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kOptions));
  if (!reader) return Error::feed_parse("cannot start the XML reader");
  xml_node::ErrorSink sink;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), xml_node::collect_error, &sink);
  xmlTextReader* r = reader.get();

  Feed feed;
  std::vector<Link> atom_links;
  std::optional<std::string> itunes_image;
  std::optional<Format> format;
  bool in_channel = false;
  // The status is 1 while a node is at hand, 0 at the end of the document and negative on a parse
  // error.
  int status = xmlTextReaderRead(r);
  while (status == 1) {
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) {
      status = xmlTextReaderRead(r);
      continue;
    }
    int depth = xmlTextReaderDepth(r);
    xmlNode* node = xmlTextReaderCurrentNode(r);
    if (depth == 0) {
      std::string_view name = local_name(node);
      Ns ns = ns_of(node);
      // An rss root passes in any namespace, RDF only in its own, and feed in the Atom namespace
      // or in none.
      if (name == "rss" || (name == "RDF" && ns == Ns::Rdf)) {
        format = Format::Rss;
      } else if (name == "feed" && (ns == Ns::Atom || ns == Ns::None)) {
        format = Format::Atom;
      } else {
        return Error::feed_parse("not a feed: the root element is <" + std::string(name) + ">");
      }
      status = xmlTextReaderRead(r);
      continue;
    }
    // The root comes before any other element, so format is set by now. RSS items count beside the
    // channel (depth 1, as RDF has them) or inside it (depth 2).
    bool rss_item_level = *format == Format::Rss && (depth == 1 || (depth == 2 && in_channel));
    if (depth == 1) in_channel = *format == Format::Rss && is_rss(node, "channel");
    if (depth == 1 && in_channel) {
      status = xmlTextReaderRead(r);  // into the channel
      continue;
    }
    if (depth > 2 || (depth == 2 && !in_channel)) {
      status = xmlTextReaderNext(r);
      continue;
    }
    xmlNode* expanded = xmlTextReaderExpand(r);
    // The status is still 1 here, so the check after the loop turns this into an error.
    if (expanded == nullptr) break;
    if (*format == Format::Atom) {
      if (is_atom(expanded, "entry")) {
        feed.entries.push_back(atom::read_entry(expanded));
      } else {
        atom::read_feed_child(expanded, feed, itunes_image);
      }
    } else if (rss_item_level && is_rss(expanded, "item")) {
      feed.entries.push_back(rss::read_item(expanded));
    } else if (depth == 1 && is_rss(expanded, "image")) {
      if (!feed.logo) feed.logo = rss::image_url(expanded);  // RDF keeps it beside the channel
    } else if (depth == 2) {
      rss::read_channel_child(expanded, feed, atom_links, itunes_image);
    }
    // Next steps over the whole subtree just expanded; Read would descend into it.
    status = xmlTextReaderNext(r);
  }
  // An error the sink collected fails the document even when the reader reached its end.
  if (status != 0 || sink.first) {
    return Error::feed_parse(sink.first.value_or("malformed XML"));
  }
  if (!format) return Error::feed_parse("the document is empty");
  // The channel's own <link> is its site; atom:link (mostly "self") follows it.
  for (Link& link : atom_links) feed.links.push_back(std::move(link));
  // A podcast's picture stands in for a logo it lacks, or one written blank.
  if (itunes_image && (!feed.logo || util::utf8::trim(*feed.logo).empty())) {
    feed.logo = std::move(itunes_image);
    // These bases belonged to the logo just replaced and must not resolve the new address.
    feed.logo_bases.clear();
  }
  return feed;
}

}  // namespace

// Blank text finds no first character and goes to read_xml, which reports it as empty.
Result<Feed> read_feed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') return json_feed::read(text);
  return read_xml(text);
}

}  // namespace feed::reader
