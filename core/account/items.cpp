/*
 * Turns the JSON replies of four kinds of feed service into the common RemoteEntry and RemoteFeed
 * records. Each service has its own namespace, whose entry function works out the read and starred
 * flags, passes them with the ids and HTML to one shared builder, and then replaces the fields
 * that its service names or encodes differently. Feed functions return an empty list when the
 * expected array is absent, and leave the group empty when none is found. Nothing here keeps state
 * between calls.
 */
#include "core/account/items.h"

#include "core/account/session.h"
#include "core/html/dom.h"

namespace account {
namespace {

// An empty optional never equals a number, so a field that json_integer cannot read counts as no
// match.
bool is_integer(const json::Value* v, std::int64_t expected) { return json_integer(v) == expected; }

// A missing or non-boolean field matches neither true nor false, so callers choose the default by
// the value they ask for.
bool is_bool(const json::Value* v, bool expected) {
  return v != nullptr && v->is_bool() && v->as_bool() == expected;
}

// The pointer refers into the given value and lasts only as long as that value does.
const json::Value::Array* array_of(const json::Value* v) {
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// The length test comes first because substr would otherwise throw when from lies past the end, or
// quietly return fewer characters than asked for.
std::optional<std::int64_t> digits(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return std::nullopt;
  return parse_signed(text.substr(from, count));
}

}  // namespace

// Joins the data of the text nodes with one space between neighbours, whatever elements separate
// them: "a<b>b</b>" gives "a b". Markup and attributes are left out.
std::string fragment_text(std::string_view html) {
  if (html.empty()) return {};
  const html::dom::Document doc = html::dom::parse_fragment(html);
  std::string out;
  bool first = true;
  for (const html::dom::Node& node : html::dom::descendants(doc.root())) {
    if (!node.is_text()) continue;
    if (!first) out += ' ';
    first = false;
    out += node.data();
  }
  return out;
}

// Fills what the services have in common. The link and the publication time are first guesses from
// "url" and "published", which callers overwrite where their service differs.
RemoteEntry entry_from_json(std::string remote_id, std::string remote_feed_id,
                            const json::Value& item, std::string content_html, bool read,
                            bool starred) {
  RemoteEntry e;
  e.link = json_text(item, "url");
  e.title = json_text(item, "title");
  e.author = json_text(item, "author");
  e.published = json_integer(item.find("published"));
  // Must run before content_html is moved from below.
  e.content_text = fragment_text(content_html);
  e.remote_id = std::move(remote_id);
  e.remote_feed_id = std::move(remote_feed_id);
  e.content_html = std::move(content_html);
  e.read = read;
  e.starred = starred;
  return e;
}

// Reads fixed columns, as in 2024-05-17T08:30:00+02:00, and returns seconds since 1970 in UTC.
// Text shorter than 19 characters or an unreadable number gives nullopt; a time with no numeric
// offset, such as one ending in Z, is taken as UTC.
std::optional<std::int64_t> parse_miniflux_time(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2),
             hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::int64_t offset = 0;
  // Starting at column 19 passes over the hyphens of the date and any fraction of a second, which
  // is dropped.
  const auto sign_at = text.find_first_of("+-", 19);
  if (sign_at != std::string_view::npos) {
    const auto oh = digits(text, sign_at + 1, 2), om = digits(text, sign_at + 4, 2);
    if (!oh || !om) return std::nullopt;
    // Kept with its sign and subtracted at the end: 08:30 at +02:00 has an offset of 7200 and
    // becomes 06:30 UTC.
    offset = (text[sign_at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
  }
  // Days since 1970-01-01 in the proleptic Gregorian calendar (era method).
  const std::int64_t y = *year - (*month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted by 399 first to round down to
  // the right 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Months count from March as 0, which puts the leap day at the end of the counted year; January
  // and February therefore belong to the year before.
  const std::int64_t mp = *month < 3 ? *month + 9 : *month - 3;
  const std::int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day zero to 1970-01-01. For that date y is 1969, era
  // 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

namespace fever {

// The flags are numbers here, and only 1 sets them. The time is replaced because this service
// sends it as "created_on_time".
RemoteEntry item_from_json(const json::Value& item) {
  RemoteEntry e = account::entry_from_json(
      json_text(item, "id"), json_text(item, "feed_id"), item, json_text(item, "html"),
      is_integer(item.find("is_read"), 1), is_integer(item.find("is_saved"), 1));
  e.published = json_integer(item.find("created_on_time"));
  return e;
}

// Compares whole items of the comma-separated list, so "2" is not found in "12,3". The comparison
// is exact, spaces included.
bool lists_feed(const json::Value& feeds_group, std::string_view id) {
  const std::string ids = json_text(feeds_group, "feed_ids");
  // A view into ids, which must therefore outlive the loop.
  std::string_view rest = ids;
  while (true) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == id) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// The group's name takes two lookups: feeds_groups gives the id of the first group listing the
// feed, then groups gives that id's title. If either array is missing, the feeds are still
// returned, without groups.
std::vector<RemoteFeed> feeds_from_json(const json::Value& feeds_reply,
                                        const json::Value& groups_reply) {
  std::vector<RemoteFeed> out;
  const auto* feeds = array_of(feeds_reply.find("feeds"));
  if (feeds == nullptr) return out;
  const auto* links = array_of(groups_reply.find("feeds_groups"));
  const auto* groups = array_of(groups_reply.find("groups"));
  for (const json::Value& f : *feeds) {
    RemoteFeed feed{json_text(f, "id"),
                    json_text(f, "url"),
                    json_text(f, "title"),
                    json_text(f, "site_url"),
                    {}};
    std::optional<std::string> group_id;
    if (links != nullptr) {
      for (const json::Value& link : *links) {
        if (lists_feed(link, feed.id)) {
          group_id = json_text(link, "group_id");
          break;
        }
      }
    }
    if (group_id && groups != nullptr) {
      for (const json::Value& g : *groups) {
        if (json_text(g, "id") == *group_id) {
          feed.group = json_text(g, "title");
          break;
        }
      }
    }
    out.push_back(std::move(feed));
  }
  return out;
}

}  // namespace fever

namespace miniflux {

// Only the exact status "read" marks an entry read; a missing or different status leaves it
// unread. The time arrives as text, so the shared builder's integer reading is replaced.
RemoteEntry entry_from_json(const json::Value& item) {
  const json::Value* status = item.find("status");
  const bool read = status != nullptr && status->is_string() && status->as_string() == "read";
  RemoteEntry e = account::entry_from_json(json_text(item, "id"), json_text(item, "feed_id"), item,
                                           json_text(item, "content"), read,
                                           is_bool(item.find("starred"), true));
  const json::Value* published = item.find("published_at");
  e.published = published != nullptr && published->is_string()
                    ? parse_miniflux_time(published->as_string())
                    : std::nullopt;
  return e;
}

std::vector<RemoteFeed> feeds_from_json(const json::Value& list) {
  std::vector<RemoteFeed> out;
  if (!list.is_array()) return out;
  for (const json::Value& f : list.as_array()) {
    const json::Value* category = f.find("category");
    out.push_back({json_text(f, "id"), json_text(f, "feed_url"), json_text(f, "title"),
                   json_text(f, "site_url"),
                   category != nullptr ? json_text(*category, "title") : std::string()});
  }
  return out;
}

}  // namespace miniflux

namespace ttrss {

// The service reports "unread", so an entry is read only when that is explicitly false; a missing
// flag leaves it unread. Link and time come from "link" and "updated".
RemoteEntry headline_from_json(const json::Value& item) {
  RemoteEntry e = account::entry_from_json(
      json_text(item, "id"), json_text(item, "feed_id"), item, json_text(item, "content"),
      is_bool(item.find("unread"), false), is_bool(item.find("marked"), true));
  e.link = json_text(item, "link");
  e.published = json_integer(item.find("updated"));
  return e;
}

std::vector<RemoteFeed> feeds_from_json(const json::Value& feeds, const json::Value& categories) {
  std::vector<RemoteFeed> out;
  if (!feeds.is_array()) return out;
  for (const json::Value& f : feeds.as_array()) {
    const auto id = json_integer(f.find("id"));
    // Feeds whose id is missing, zero or negative are left out of the result.
    if (!f.is_object() || !id || *id <= 0) continue;
    RemoteFeed feed{json_text(f, "id"),
                    json_text(f, "feed_url"),
                    json_text(f, "title"),
                    json_text(f, "site_url"),
                    {}};
    const auto cat = json_integer(f.find("cat_id"));
    if (categories.is_array()) {
      for (const json::Value& c : categories.as_array()) {
        if (json_integer(c.find("id")) == cat) {
          feed.group = json_text(c, "title");
          break;
        }
      }
    }
    out.push_back(std::move(feed));
  }
  return out;
}

}  // namespace ttrss

namespace greader {

// The HTML comes from the "content" object if that holds a string, even an empty one, and
// otherwise from "summary". If neither does, it stays empty.
RemoteEntry item_from_json(const json::Value& item) {
  std::string content;
  const json::Value* c = item.find("content");
  const json::Value* s = item.find("summary");
  if (c != nullptr && c->find("content") != nullptr && c->find("content")->is_string()) {
    content = c->find("content")->as_string();
  } else if (s != nullptr && s->find("content") != nullptr && s->find("content")->is_string()) {
    content = s->find("content")->as_string();
  }
  bool read = false, starred = false;
  if (const auto* cats = array_of(item.find("categories"))) {
    for (const json::Value& cat : *cats) {
      if (!cat.is_string()) continue;
      // States arrive as category strings, so only the ending is compared and whatever prefix
      // comes before it does not matter.
      read = read || cat.as_string().ends_with("/read");
      starred = starred || cat.as_string().ends_with("/starred");
    }
  }
  const json::Value* origin = item.find("origin");
  RemoteEntry e = account::entry_from_json(
      json_text(item, "id"),
      origin != nullptr && origin->is_object() ? json_text(*origin, "streamId") : std::string(),
      item, std::move(content), read, starred);
  // The link is taken only from the first "alternate" entry, so the builder's value from "url" is
  // cleared first and does not remain when there is none.
  e.link.clear();
  if (const auto* alternate = array_of(item.find("alternate")); alternate && !alternate->empty())
    e.link = json_text(alternate->front(), "href");
  return e;
}

std::vector<RemoteFeed> feeds_from_json(const json::Value& reply) {
  std::vector<RemoteFeed> out;
  const auto* subs = array_of(reply.find("subscriptions"));
  if (subs == nullptr) return out;
  for (const json::Value& f : *subs) {
    RemoteFeed feed{json_text(f, "id"),
                    json_text(f, "url"),
                    json_text(f, "title"),
                    json_text(f, "htmlUrl"),
                    {}};
    // A feed may have several categories, but a RemoteFeed holds one group, so the first one's
    // label is used.
    if (const auto* cats = array_of(f.find("categories")); cats && !cats->empty())
      feed.group = json_text(cats->front(), "label");
    out.push_back(std::move(feed));
  }
  return out;
}

}  // namespace greader

}  // namespace account
