#include "core/opml/opml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/feed/clean.h"
#include "core/url/feed_address.h"
#include "core/url/url.h"
#include "core/util/utf8.h"

namespace opml {

namespace {

constexpr std::string_view kHead1 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kHead2 = "<opml version=\"2.0\">\n<head>\n<title>";
constexpr std::string_view kHead3 = "</title>\n</head>\n<body>\n";
constexpr std::string_view kTail = "</body>\n</opml>\n";

// Also keeps the document well-formed XML 1.0: the controls it cannot carry
// (C0 but tab, line feed and carriage return; U+FFFE, U+FFFF) are dropped,
// ill-formed UTF-8 becomes U+FFFD, and the three allowed controls go as
// references, so attribute normalisation does not turn them into spaces.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t start = pos;
      const char32_t scalar = util::utf8::decode(text, pos);
      if (scalar == 0xFFFE || scalar == 0xFFFF) continue;
      if (scalar == util::utf8::kReplacement)
        util::utf8::append(out, scalar);
      else
        out.append(text.substr(start, pos - start));
      continue;
    }
    ++pos;
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\t':
        out.append("&#9;");
        break;
      case '\n':
        out.append("&#10;");
        break;
      case '\r':
        out.append("&#13;");
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
    }
  }
}

// One slot per open outline: a folder name, or none for a feed outline.
struct ReadState {
  xmlParserCtxtPtr ctxt = nullptr;
  std::vector<std::optional<std::string>> stack;
  std::vector<OpmlEntry> entries;
  std::unordered_set<std::string> addresses;  // of the entries, as stored
  std::size_t max_feeds = 0;
  bool limit_reached = false;
  std::optional<std::uint64_t> stopped_at_line;
  // Per open element, whether it set a base; the bases in effect, innermost
  // last (none: an xml:base that does not resolve, so nothing is resolved).
  std::vector<bool> sets_base;
  std::vector<std::optional<url::Url>> bases;
};

std::string_view as_view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Without entity substitution the parser hands every "&" of a value as the
// reference "&#38;"; a "&" never stands in its output otherwise.
std::string literal_ampersands(std::string_view value) {
  constexpr std::string_view kReference = "&#38;";
  std::string out;
  out.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    if (value.substr(at, kReference.size()) == kReference) {
      out.push_back('&');
      at += kReference.size();
    } else {
      out.push_back(value[at++]);
    }
  }
  return out;
}

// SAX2 hands attributes as (localname, prefix, URI, value, value end) rows,
// values already normalised.
OutlineAttrs read_outline_attrs(int count, const xmlChar** attributes) {
  OutlineAttrs attrs;
  std::vector<std::string_view> seen;
  for (int i = 0; i < count; ++i) {
    const xmlChar** row = attributes + 5 * i;
    if (row[1] != nullptr) continue;  // a prefixed name is another attribute
    const std::string_view name = as_view(row[0]);
    // Recovery passes a repeated name on as well: the first one counts.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    std::string value = literal_ampersands(std::string_view(
        reinterpret_cast<const char*>(row[3]), static_cast<std::size_t>(row[4] - row[3])));
    if (name == "text") {
      attrs.text = std::move(value);
    } else if (name == "title") {
      attrs.title = std::move(value);
    } else if (name == "xmlUrl" || name == "xmlurl") {
      attrs.xml_url = std::move(value);
    } else if (name == "htmlUrl" || name == "htmlurl") {
      attrs.html_url = std::move(value);
    }
  }
  return attrs;
}

std::optional<std::string> innermost_folder(const ReadState& state) {
  for (auto it = state.stack.rbegin(); it != state.stack.rend(); ++it)
    if (it->has_value()) return *it;
  return std::nullopt;
}

// An empty element arrives as a start immediately followed by its end, so a
// self-closing folder leaves no trace and a self-closing feed one entry, as
// the rules for open and closed outlines give on their own.
// The element's xml:base resolved against the base around it, pushed when
// it has one.
void maybe_push_base(ReadState& state, int count, const xmlChar** attributes) {
  for (int i = 0; i < count; ++i) {
    const xmlChar** row = attributes + 5 * i;
    if (as_view(row[1]) != "xml" || as_view(row[0]) != "base") continue;
    const std::string value = literal_ampersands(std::string_view(
        reinterpret_cast<const char*>(row[3]), static_cast<std::size_t>(row[4] - row[3])));
    const url::Url* outer =
        state.bases.empty() || !state.bases.back() ? nullptr : &*state.bases.back();
    auto resolved = url::parse(value, outer);
    state.bases.push_back(resolved.ok() ? std::optional<url::Url>(std::move(resolved).value())
                                        : std::nullopt);
    state.sets_base.push_back(true);
    return;
  }
  state.sets_base.push_back(false);
}

// `xml_url` resolved against the base in effect when it is relative to it.
std::string resolved_address(const ReadState& state, std::string xml_url) {
  if (state.bases.empty() || !state.bases.back()) return xml_url;
  const std::string_view trimmed = util::utf8::trim(xml_url);
  if (trimmed.empty() || url::parse(trimmed).ok()) return xml_url;
  auto joined = url::join_href(*state.bases.back(), trimmed);
  return joined.ok() ? std::move(joined).value() : xml_url;
}

void on_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int,
              const xmlChar**, int nb_attributes, int, const xmlChar** attributes) {
  auto& state = *static_cast<ReadState*>(ctx);
  maybe_push_base(state, nb_attributes, attributes);
  if (prefix != nullptr || as_view(localname) != "outline") return;
  OutlineAttrs attrs = read_outline_attrs(nb_attributes, attributes);
  if (!attrs.xml_url) {
    state.stack.emplace_back(attrs.text ? *attrs.text : attrs.title.value_or(std::string()));
    return;
  }
  std::string xml_url = resolved_address(state, *attrs.xml_url);
  state.addresses.insert(url::feed_address::normalize_url(xml_url));
  state.entries.push_back(entry_from_outline(attrs, std::move(xml_url), innermost_folder(state)));
  state.stack.emplace_back(std::nullopt);
  if (state.addresses.size() >= state.max_feeds) {
    state.limit_reached = true;
    xmlStopParser(state.ctxt);
  }
}

void on_end(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*) {
  auto& state = *static_cast<ReadState*>(ctx);
  if (!state.sets_base.empty()) {
    if (state.sets_base.back()) state.bases.pop_back();
    state.sets_base.pop_back();
  }
  if (prefix != nullptr || as_view(localname) != "outline") return;
  if (!state.stack.empty()) state.stack.pop_back();
}

// Any error of the markup ends reading, except a repeated attribute name:
// that attribute alone is skipped. Namespace errors are not markup errors.
void on_error(void* ctx, xmlErrorPtr error) {
  auto& state = *static_cast<ReadState*>(ctx);
  if (error == nullptr || error->level != XML_ERR_FATAL) return;
  if (error->code == XML_ERR_ATTRIBUTE_REDEFINED) return;
  if (!state.limit_reached && !state.stopped_at_line)
    state.stopped_at_line = static_cast<std::uint64_t>(std::max(error->line, 1));
  xmlStopParser(state.ctxt);
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

void write_feed_outline(std::string& out, std::string_view indent, const FeedOutline& feed) {
  out.append(indent);
  out.append("<outline text=\"");
  append_escaped(out, feed.title.empty() ? feed.url : feed.title);
  out.append("\" type=\"rss\" xmlUrl=\"");
  append_escaped(out, feed.url);
  out.append("\" htmlUrl=\"");
  append_escaped(out, feed.site_url);
  out.append("\"/>\n");
}

std::string write_opml(std::string_view title, const std::vector<FeedOutline>& feeds,
                       const std::vector<FolderOutline>& folders) {
  std::string out;
  out.reserve(256 + feeds.size() * 160);
  out.append(kHead1);
  out.append(kHead2);
  append_escaped(out, title);
  out.append(kHead3);
  for (const FeedOutline& feed : feeds)
    if (!feed.folder_id) write_feed_outline(out, "", feed);
  for (const auto& [id, name] : folders) {
    bool opened = false;
    for (const FeedOutline& feed : feeds) {
      if (feed.folder_id != id) continue;
      if (!opened) {
        out.append("<outline text=\"");
        append_escaped(out, name);
        out.append("\">\n");
        opened = true;
      }
      write_feed_outline(out, "  ", feed);
    }
    if (opened) out.append("</outline>\n");
  }
  out.append(kTail);
  return out;
}

OpmlEntry entry_from_outline(const OutlineAttrs& attrs, std::string xml_url,
                             std::optional<std::string> folder) {
  OpmlEntry entry;
  entry.title = attrs.text ? *attrs.text : attrs.title.value_or(std::string());
  entry.xml_url = std::move(xml_url);
  entry.html_url = attrs.html_url.value_or(std::string());
  entry.folder = std::move(folder);
  return entry;
}

std::vector<OpmlEntry> parse_opml(std::string_view text, std::size_t max_feeds) {
  return read_opml(text, max_feeds).entries;
}

OpmlRead read_opml(std::string_view text, std::size_t max_feeds) {
  if (max_feeds == 0) return {};
  // Named entities become references and every other "&" is escaped, so the
  // parser never meets an entity it would have to look up or expand.
  const std::string repaired = feed::clean::fix_entities(std::string(text));
  if (repaired.empty()) return {};

  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.serror = on_error;

  ReadState state;
  state.max_feeds = max_feeds;
  state.ctxt = xmlCreatePushParserCtxt(&sax, &state, nullptr, 0, nullptr);
  if (state.ctxt == nullptr) return {};
  // Recovery lets a repeated attribute through; every other error stops the
  // parser from the error handler.
  xmlCtxtUseOptions(state.ctxt, XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOCDATA);
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < repaired.size() && !state.ctxt->disableSAX; at += kChunk) {
    const std::size_t size = std::min(kChunk, repaired.size() - at);
    const bool last = at + size == repaired.size();
    xmlParseChunk(state.ctxt, repaired.data() + at, static_cast<int>(size), last ? 1 : 0);
  }
  // A document type declaration makes the parser build a document for it,
  // which the context does not free.
  if (state.ctxt->myDoc != nullptr) xmlFreeDoc(state.ctxt->myDoc);
  xmlFreeParserCtxt(state.ctxt);
  return {std::move(state.entries), state.stopped_at_line};
}

}  // namespace opml
