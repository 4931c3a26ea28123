// Subscription lists as OPML 2.0 documents: the writer turns feeds and folders
// into one document with at most one level of folders; the reader turns a
// document of any depth into a flat list of feed entries, each with the name
// of its innermost folder. Pure text operations, no store and no network:
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opml {

// What the writer needs of one feed.
struct FeedOutline {
  std::string url;
  std::string title;     // may be empty: the url is shown instead
  std::string site_url;  // may be empty
  std::optional<std::int64_t> folder_id;
};

// (folder id, folder name), in the order they are to be written.
using FolderOutline = std::pair<std::int64_t, std::string>;

// One feed outline read from a document.
struct OpmlEntry {
  std::string title;
  std::string xml_url;
  std::string html_url;
  std::optional<std::string> folder;  // the innermost enclosing folder's name
  bool operator==(const OpmlEntry&) const = default;
};

// The attributes of one outline tag that the reader looks at. Absent and
// empty differ.
struct OutlineAttrs {
  std::optional<std::string> text;
  std::optional<std::string> title;
  std::optional<std::string> xml_url;
  std::optional<std::string> html_url;
};

// "&", "<", ">" and '"' replaced by their entities; tab, line feed and
// carriage return as character references; the other characters XML 1.0
// cannot carry dropped, ill-formed UTF-8 as U+FFFD.
std::string escape_xml(std::string_view text);

// Appends one feed outline line (ending in "\n") with `indent` before it.
void write_feed_outline(std::string& out, std::string_view indent, const FeedOutline& feed);

// The whole document: feeds without a folder first, then each folder that
// holds at least one of the feeds, with its feeds indented by two spaces. A
// feed whose folder is not in `folders` is not written. Never fails.
std::string write_opml(std::string_view title, const std::vector<FeedOutline>& feeds,
                       const std::vector<FolderOutline>& folders);

// What reading a document gave: its entries in document order, and the
// line (1-based) of the markup error that stopped the reading before the
// end, if one did; reaching `max_feeds` is no error.
struct OpmlRead {
  std::vector<OpmlEntry> entries;
  std::optional<std::uint64_t> stopped_at_line;
};

// The feed entries of `text`. Reading stops at the first error of the
// markup, or once the entries read name `max_feeds` distinct addresses (as
// url::feed_address::normalize_url stores them: an address named again
// costs nothing); what was read before is kept. A relative xmlUrl under an
// xml:base (of the outline or an element around it) is resolved against it.
// Never fails. No network, no DTD, no entity expansion beyond XML's own
// five and character references.
OpmlRead read_opml(std::string_view text, std::size_t max_feeds = static_cast<std::size_t>(-1));
// read_opml's entries alone.
std::vector<OpmlEntry> parse_opml(std::string_view text,
                                  std::size_t max_feeds = static_cast<std::size_t>(-1));

// The entry for an outline carrying a feed URL.
OpmlEntry entry_from_outline(const OutlineAttrs& attrs, std::string xml_url,
                             std::optional<std::string> folder);

}  // namespace opml
