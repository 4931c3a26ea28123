/*
 * Turns a JSON Feed document into the reader's Feed. read checks the whole document first, then
 * passes each object in "items" to read_json_item. Both take text members through json_string, so
 * a missing or wrongly typed member is left out without failing the feed; errors come from the
 * syntax, the top-level type and the version.
 */
#include "core/feed/json_feed.h"

#include <nlohmann/json.hpp>

#include "core/feed/dates.h"
#include "core/feed/entry_text.h"

namespace feed::json_feed {
namespace {

using dates::parse_date;
using entry_text::absolute_url;
using entry_text::non_empty;
using entry_text::text_body;
using reader::Entry;
using reader::Feed;
using reader::Markup;
using reader::MediaContent;
using reader::MediaObject;
using reader::Person;

// A member that is missing, null or not a string counts as absent: a title of 5 gives none, while
// an empty string is kept.
std::optional<std::string> json_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Person json_person(const nlohmann::json& value) {
  Person person;
  if (value.is_object()) person.name = json_string(value, "name").value_or("");
  return person;
}

Entry read_json_item(const nlohmann::json& item) {
  Entry entry;
  // The number 42 becomes "42"; an id of another type stays empty, and the article link then
  // serves as the identity.
  if (auto id = item.find("id"); id != item.end()) {
    if (id->is_string()) {
      entry.id = id->get<std::string>();
    } else if (id->is_number()) {
      entry.id = id->dump();  // 1.0 feeds sometimes give numbers
    }
  }
  entry.title = json_string(item, "title");
  // The "alternate" link is later taken as the article's address; with external_url alone, the
  // "related" link comes first and serves instead.
  if (auto link = json_string(item, "url")) entry.links.push_back({*link, "alternate", {}, {}});
  if (auto link = json_string(item, "external_url")) {
    entry.links.push_back({*link, "related", {}, {}});
  }
  entry.content = json_string(item, "content_html");
  // Even an empty content_html string keeps content_text out. Markup::Text tells the later
  // conversion that "&lt;" stands for a literal "<" and must not be unescaped into a tag.
  if (!entry.content) {
    if (auto text = json_string(item, "content_text")) {
      entry.content = text_body(*text).html;
      entry.content_markup = Markup::Text;
    }
  }
  // A plain-text sentence or two, by the format's definition.
  if (auto summary = json_string(item, "summary")) {
    entry.summary = text_body(*summary).html;
    entry.summary_markup = Markup::Text;
  }
  if (auto date = json_string(item, "date_published")) entry.published = parse_date(*date);
  if (auto date = json_string(item, "date_modified")) entry.updated = parse_date(*date);
  // An "authors" array wins over "author", even when it is empty.
  if (auto authors = item.find("authors"); authors != item.end() && authors->is_array()) {
    for (const auto& author : *authors) entry.authors.push_back(json_person(author));
  } else if (auto author = item.find("author"); author != item.end()) {
    entry.authors.push_back(json_person(*author));
  }
  // Goes in ahead of the attachments because the later search for a header image takes the first
  // match.
  if (auto image = json_string(item, "image")) {
    MediaObject object;
    object.thumbnails.push_back(*image);
    entry.media.push_back(std::move(object));
  }
  if (auto attachments = item.find("attachments");
      attachments != item.end() && attachments->is_array()) {
    for (const auto& attachment : *attachments) {
      if (!attachment.is_object()) continue;
      MediaObject object;
      MediaContent content;
      content.url = absolute_url(json_string(attachment, "url"));
      content.content_type = non_empty(json_string(attachment, "mime_type"));
      object.contents.push_back(std::move(content));
      entry.media.push_back(std::move(object));
    }
  }
  return entry;
}

}  // namespace

Result<Feed> read(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::feed_parse(std::string("invalid JSON: ") + e.what());
  }
  if (!document.is_object()) return Error::feed_parse("not a JSON Feed: not an object");
  auto version = json_string(document, "version");
  if (!version) return Error::feed_parse("not a JSON Feed: no version");
  if (*version != "https://jsonfeed.org/version/1" &&
      *version != "https://jsonfeed.org/version/1.1" &&
      *version != "http://jsonfeed.org/version/1") {
    return Error::feed_parse("unsupported JSON Feed version: " + *version);
  }
  Feed feed;
  feed.title = json_string(document, "title");
  // Must precede feed_url: the first link becomes the site address, so the feed's own address
  // serves only without a home page.
  if (auto home = json_string(document, "home_page_url")) {
    feed.links.push_back({*home, "alternate", {}, {}});
  }
  if (auto self = json_string(document, "feed_url")) feed.links.push_back({*self, "self", {}, {}});
  feed.logo = json_string(document, "icon");
  feed.icon = json_string(document, "favicon");
  // Without an "items" array the result is a feed with no entries, not an error.
  if (auto items = document.find("items"); items != document.end() && items->is_array()) {
    for (const auto& item : *items) {
      if (item.is_object()) feed.entries.push_back(read_json_item(item));
    }
  }
  return feed;
}

}  // namespace feed::json_feed
