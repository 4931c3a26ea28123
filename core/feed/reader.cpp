#include "core/feed/reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/html/serialize.h"
#include "core/url/url.h"
#include "core/util/base64.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::reader {
namespace {

// ---------------------------------------------------------------- dates

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
using util::ascii_lower;

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(text[pos + i])) return false;
    value = value * 10 + (text[pos + i] - '0');
  }
  pos += count;
  return true;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

int to_int(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

std::optional<std::int64_t> to_unix(int year, int month, int day, int hour, int minute, int second,
                                    int offset_seconds) {
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return std::nullopt;
  if (hour > 24 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() < 3) return std::nullopt;
  std::string lowered;
  for (char c : name) lowered.push_back(ascii_lower(c));
  static constexpr std::array<std::string_view, 12> kFull = {
      "january", "february", "march",     "april",   "may",      "june",
      "july",    "august",   "september", "october", "november", "december"};
  for (int i = 0; i < 12; ++i) {
    if (lowered == kMonths[i] || lowered == kFull[i] || (i == 8 && lowered == "sept")) {
      return i + 1;
    }
  }
  return std::nullopt;
}

std::optional<int> zone_offset(std::string_view zone) {
  if (zone.empty()) return 0;
  if (zone[0] == '+' || zone[0] == '-') {
    std::string digits;
    for (char c : zone.substr(1)) {
      if (c != ':') digits.push_back(c);
    }
    if (!all_digits(digits) || (digits.size() != 4 && digits.size() != 2)) return std::nullopt;
    int hours = to_int(std::string_view(digits).substr(0, 2));
    int minutes = digits.size() == 4 ? to_int(std::string_view(digits).substr(2)) : 0;
    int offset = hours * 3600 + minutes * 60;
    return zone[0] == '-' ? -offset : offset;
  }
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kZones[] = {{"gmt", 0},  {"ut", 0},   {"utc", 0},  {"z", 0},
                                     {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                     {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const Named& named : kZones) {
    if (util::ascii_iequals(zone, named.name)) return named.hours * 3600;
  }
  // Military letters are too often misused to carry meaning.
  if (zone.size() == 1 && ((zone[0] | 0x20) >= 'a' && (zone[0] | 0x20) <= 'z')) return 0;
  return std::nullopt;
}

std::optional<std::int64_t> parse_rfc822(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == ',' || text[pos] == '\t' ||
                                 text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
    }
    std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != ',' && text[pos] != '\t' &&
           text[pos] != '\n' && text[pos] != '\r') {
      ++pos;
    }
    if (pos > start) tokens.push_back(text.substr(start, pos - start));
  }
  // "02-Oct-2002" as three tokens.
  std::vector<std::string_view> split;
  for (std::string_view token : tokens) {
    std::size_t dash = token.find('-');
    if (split.size() < 3 && dash != std::string_view::npos && dash > 0 && is_digit(token[0]) &&
        token.find(':') == std::string_view::npos) {
      while (dash != std::string_view::npos) {
        split.push_back(token.substr(0, dash));
        token.remove_prefix(dash + 1);
        dash = token.find('-');
      }
    }
    if (!token.empty()) split.push_back(token);
  }
  tokens = std::move(split);
  std::size_t i = 0;
  if (i < tokens.size() && !is_digit(tokens[i][0]) && !month_number(tokens[i])) ++i;  // weekday
  if (tokens.size() < i + 3) return std::nullopt;
  std::optional<int> month;
  std::string_view day_text;
  if ((month = month_number(tokens[i]))) {  // "Oct 02 2002"
    day_text = tokens[i + 1];
    // The C library's own form puts the time before the year: "Jan  6 10:00:00 2025".
    if (tokens.size() > i + 3 && tokens[i + 2].find(':') != std::string_view::npos &&
        all_digits(tokens[i + 3]) && tokens[i + 3].size() == 4) {
      std::swap(tokens[i + 2], tokens[i + 3]);
    }
  } else {
    day_text = tokens[i];
    month = month_number(tokens[i + 1]);
  }
  if (!month || !all_digits(day_text) || day_text.size() > 2) return std::nullopt;
  std::string_view year_text = tokens[i + 2];
  if (!all_digits(year_text) || (year_text.size() != 2 && year_text.size() != 4)) {
    return std::nullopt;
  }
  int year = to_int(year_text);
  if (year_text.size() == 2) year += year < 50 ? 2000 : 1900;
  i += 3;
  int hour = 0, minute = 0, second = 0;
  if (i < tokens.size() && tokens[i].find(':') != std::string_view::npos) {
    std::string_view time = tokens[i++];
    std::size_t p = 0;
    auto read_part = [&](int& out) {
      std::size_t start = p;
      while (p < time.size() && is_digit(time[p])) ++p;
      if (p == start || p - start > 2) return false;
      out = to_int(time.substr(start, p - start));
      return true;
    };
    if (!read_part(hour) || p >= time.size() || time[p++] != ':' || !read_part(minute)) {
      return std::nullopt;
    }
    if (p < time.size() && time[p] == ':') {
      ++p;
      if (!read_part(second)) return std::nullopt;
    }
    if (p < time.size() && time[p] == '.') {  // fractions are dropped
      ++p;
      while (p < time.size() && is_digit(time[p])) ++p;
    }
    // A zone glued to the time ("13:00:00+0200" or "13:00:00Z").
    if (p < time.size()) {
      auto offset = zone_offset(time.substr(p));
      if (!offset) return std::nullopt;
      return to_unix(year, *month, to_int(day_text), hour, minute, second, *offset);
    }
  }
  int offset = 0;
  if (i < tokens.size()) {
    auto parsed = zone_offset(tokens[i]);
    if (!parsed) return std::nullopt;
    offset = *parsed;
  }
  return to_unix(year, *month, to_int(day_text), hour, minute, second, offset);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
      !read_digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  int offset = 0;
  if (pos < text.size()) {
    char separator = text[pos++];
    if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
    if (!read_digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
        !read_digits(text, pos, 2, minute)) {
      return std::nullopt;
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!read_digits(text, pos, 2, second)) return std::nullopt;
    }
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      while (pos < text.size() && is_digit(text[pos])) ++pos;
    }
    std::string_view zone = text.substr(pos);
    while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
    if (!zone.empty() && zone != "Z" && zone != "z" && zone[0] != '+' && zone[0] != '-') {
      return std::nullopt;
    }
    auto parsed = zone_offset(zone);
    if (!parsed) return std::nullopt;
    offset = *parsed;
  }
  return to_unix(year, month, day, hour, minute, second, offset);
}

// ---------------------------------------------------------------- XML helpers

enum class Ns {
  None,
  Rss,
  Atom,
  Dc,
  Content,
  Media,
  Itunes,
  Rdf,
  Xhtml,
  Svg,
  MathMl,
  XLink,
  Other
};

Ns classify_ns(const xmlChar* href) {
  if (href == nullptr) return Ns::None;
  std::string_view uri(reinterpret_cast<const char*>(href));
  if (uri == "http://www.w3.org/2005/Atom" || uri == "http://purl.org/atom/ns#") return Ns::Atom;
  if (uri == "http://purl.org/dc/elements/1.1/" || uri == "http://purl.org/dc/terms/") {
    return Ns::Dc;
  }
  if (uri == "http://purl.org/rss/1.0/modules/content/") return Ns::Content;
  if (uri.starts_with("http://search.yahoo.com/mrss")) return Ns::Media;
  // Apple's own documents have spelt it with capitals ("DTDs/Podcast"), and
  // its sample with an example.com host that feeds copied.
  if (util::ascii_iequals(uri, "http://www.itunes.com/dtds/podcast-1.0.dtd") ||
      util::ascii_iequals(uri, "https://www.itunes.com/dtds/podcast-1.0.dtd") ||
      util::ascii_iequals(uri, "http://example.com/dtds/podcast-1.0.dtd")) {
    return Ns::Itunes;
  }
  if (uri == "http://www.w3.org/1999/xhtml") return Ns::Xhtml;
  if (uri == "http://www.w3.org/2000/svg") return Ns::Svg;
  if (uri == "http://www.w3.org/1998/Math/MathML") return Ns::MathMl;
  if (uri == "http://www.w3.org/1999/xlink") return Ns::XLink;
  if (uri == "http://www.w3.org/1999/02/22-rdf-syntax-ns#") return Ns::Rdf;
  if (uri == "http://purl.org/rss/1.0/" || uri == "http://my.netscape.com/rdf/simple/0.9/" ||
      uri == "http://backend.userland.com/rss2" || uri == "http://backend.userland.com/rss") {
    return Ns::Rss;
  }
  return Ns::Other;
}

Ns ns_of(const xmlNode* node) { return classify_ns(node->ns ? node->ns->href : nullptr); }

std::string_view local_name(const xmlNode* node) {
  return reinterpret_cast<const char*>(node->name);
}

// An RSS element of the core vocabulary, in whichever namespace the version uses.
bool is_rss(const xmlNode* node, std::string_view name) {
  Ns ns = ns_of(node);
  return (ns == Ns::None || ns == Ns::Rss) && local_name(node) == name;
}

bool is(const xmlNode* node, Ns ns, std::string_view name) {
  return ns_of(node) == ns && local_name(node) == name;
}

// Atom documents without the namespace declaration are read as Atom too.
bool is_atom(const xmlNode* node, std::string_view name) {
  Ns ns = ns_of(node);
  return (ns == Ns::Atom || ns == Ns::None) && local_name(node) == name;
}

std::string text_of(const xmlNode* node) {
  std::string out;
  if (node->children == nullptr) return out;
  const xmlNode* current = node->children;
  while (current != nullptr) {
    if ((current->type == XML_TEXT_NODE || current->type == XML_CDATA_SECTION_NODE) &&
        current->content != nullptr) {
      out.append(reinterpret_cast<const char*>(current->content));
    }
    if (current->type == XML_ELEMENT_NODE && current->children != nullptr) {
      current = current->children;
      continue;
    }
    while (current != nullptr && current->next == nullptr) {
      current = current->parent;
      if (current == node) return out;
    }
    if (current != nullptr) current = current->next;
  }
  return out;
}

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (std::string_view(reinterpret_cast<const char*>(attr->name)) != name) continue;
    std::string value;
    for (const xmlNode* child = attr->children; child != nullptr; child = child->next) {
      if (child->content != nullptr) value.append(reinterpret_cast<const char*>(child->content));
    }
    return value;
  }
  return std::nullopt;
}

template <class Fn>
void for_each_child_element(const xmlNode* node, Fn&& fn) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) fn(child);
  }
}

std::optional<std::string> absolute_url(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto parsed = url::parse(util::utf8::trim(*text));
  if (!parsed.ok()) return std::nullopt;
  return parsed->href();
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && util::utf8::trim(*text).empty()) return std::nullopt;
  return text;
}

// ---------------------------------------------------------------- bodies

struct Body {
  std::string html;
  Markup markup = Markup::Html;
};

bool is_blank_text(const xmlNode* node) {
  return (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
         (node->content == nullptr ||
          util::utf8::trim(reinterpret_cast<const char*>(node->content)).empty());
}

bool has_element_child(const xmlNode* node) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

bool is_void_html(std::string_view name) {
  static constexpr std::string_view kVoid[] = {
      "area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr",
      "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

// The name an element is written under in HTML: its local name, without the
// prefix the document gave it, so the HTML parser places "svg:circle" in SVG
// (inside an svg element) and reads "xhtml:p" as a p.
std::string html_name(const xmlNode* element) {
  Ns ns = ns_of(element);
  if (ns == Ns::Svg || ns == Ns::MathMl) return std::string(local_name(element));
  return util::ascii_lower(local_name(element));
}

void append_start_tag(std::string& out, const xmlNode* element, std::string_view name) {
  out.push_back('<');
  out.append(name);
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    std::string attr_name;
    Ns ns = classify_ns(attr->ns ? attr->ns->href : nullptr);
    std::string_view local(reinterpret_cast<const char*>(attr->name));
    if (ns == Ns::None || ns == Ns::Xhtml) {
      attr_name = local;
    } else if (ns == Ns::XLink) {
      attr_name = "xlink:" + std::string(local);
    } else if (attr->ns->href != nullptr &&
               std::string_view(reinterpret_cast<const char*>(attr->ns->href)) ==
                   "http://www.w3.org/XML/1998/namespace") {
      attr_name = "xml:" + std::string(local);
    } else {
      continue;  // another vocabulary's attribute means nothing to HTML
    }
    std::string value;
    for (const xmlNode* child = attr->children; child != nullptr; child = child->next) {
      if (child->content != nullptr) value.append(reinterpret_cast<const char*>(child->content));
    }
    out.push_back(' ');
    out.append(attr_name);
    out.append("=\"");
    out.append(html::serialize::escape_attribute(value));
    out.push_back('"');
  }
  out.push_back('>');
}

// Appends `element` and its subtree as HTML: text escaped (never raw, not even
// in a script, so no text can end the element early), comments and
// processing instructions left out, namespace declarations dropped. Walks
// without recursion.
void append_element_as_html(std::string& out, const xmlNode* element) {
  const xmlNode* current = element;
  for (;;) {
    bool descended = false;
    if (current->type == XML_ELEMENT_NODE) {
      const std::string name = html_name(current);
      append_start_tag(out, current, name);
      if (current->children != nullptr) {
        current = current->children;
        descended = true;
      } else if (!(ns_of(current) != Ns::Svg && ns_of(current) != Ns::MathMl &&
                   is_void_html(name))) {
        out.append("</").append(name).push_back('>');
      }
    } else if ((current->type == XML_TEXT_NODE || current->type == XML_CDATA_SECTION_NODE) &&
               current->content != nullptr) {
      html::serialize::append_text(out, reinterpret_cast<const char*>(current->content));
    }
    if (descended) continue;
    // Close every element whose last child this was.
    while (current != element && current->next == nullptr) {
      current = current->parent;
      out.append("</").append(html_name(current)).push_back('>');
    }
    if (current == element) return;
    current = current->next;
  }
}

// The children of `node` as HTML. With `text_is_html` the node's own text
// children are HTML source (an RSS description's text is) and are copied as
// they are; elements written into it unescaped keep their markup.
std::string children_as_html(const xmlNode* node, bool text_is_html) {
  std::string out;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      append_element_as_html(out, child);
    } else if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
               child->content != nullptr) {
      const char* text = reinterpret_cast<const char*>(child->content);
      if (text_is_html) {
        out.append(text);
      } else {
        html::serialize::append_text(out, text);
      }
    }
  }
  return out;
}

// A body written as HTML source, as RSS descriptions are.
Body html_body(const xmlNode* node) {
  if (!has_element_child(node)) return {text_of(node), Markup::Html};
  return {children_as_html(node, true), Markup::Html};
}

Body text_body(std::string_view text) { return {html::serialize::escape_text(text), Markup::Text}; }

// Inline XHTML; Atom wraps it in one div, which is not part of the body.
Body xhtml_body(const xmlNode* node) {
  const xmlNode* container = node;
  const xmlNode* only = nullptr;
  bool single = true;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      if (only != nullptr) single = false;
      only = child;
    } else if (!is_blank_text(child) && child->type != XML_COMMENT_NODE &&
               child->type != XML_PI_NODE) {
      single = false;
    }
  }
  if (single && only != nullptr && local_name(only) == "div") container = only;
  return {children_as_html(container, false), Markup::Xhtml};
}

// ---------------------------------------------------------------- xml:base

// xml:base of `node` itself, when it has one.
std::optional<std::string> xml_base(const xmlNode* node) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (attr->ns == nullptr || attr->ns->href == nullptr) continue;
    if (std::string_view(reinterpret_cast<const char*>(attr->name)) != "base") continue;
    if (std::string_view(reinterpret_cast<const char*>(attr->ns->href)) !=
        "http://www.w3.org/XML/1998/namespace")
      continue;
    std::string value;
    for (const xmlNode* child = attr->children; child != nullptr; child = child->next)
      if (child->content != nullptr) value.append(reinterpret_cast<const char*>(child->content));
    return value;
  }
  return std::nullopt;
}

// The xml:base values in scope of `node`, its own included, outermost first.
std::vector<std::string> bases_of(const xmlNode* node) {
  std::vector<std::string> bases;
  // The reader keeps the open ancestors of the element it expanded.
  for (const xmlNode* at = node; at != nullptr && at->type == XML_ELEMENT_NODE; at = at->parent)
    if (auto base = xml_base(at)) bases.push_back(std::move(*base));
  std::reverse(bases.begin(), bases.end());
  return bases;
}

// ---------------------------------------------------------------- media

MediaContent media_content(const xmlNode* node, const char* url_attribute) {
  MediaContent content;
  std::optional<std::string> written = attribute(node, url_attribute);
  if (written) content.written = std::string(util::utf8::trim(*written));
  content.url = absolute_url(std::move(written));
  content.content_type = non_empty(attribute(node, "type"));
  return content;
}

// What an entry may give besides its own title and body, taken only when it
// has nothing better (see finish_entry).
struct Fallbacks {
  std::optional<Body> dc_description;
  std::optional<Body> itunes_summary;
  std::optional<Body> media_description;
  std::optional<std::string> media_title;
  bool media_title_is_html = false;
};

// media:description and media:title are plain text unless type="html".
void read_media_text(const xmlNode* node, Fallbacks& fallbacks) {
  const bool is_html = attribute(node, "type") == "html";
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
    MediaObject object;
    for_each_child_element(child, [&](const xmlNode* member) {
      if (is(member, Ns::Media, "content")) {
        object.contents.push_back(media_content(member, "url"));
        read_media_children(member, object, fallbacks);
      }
    });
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

bool read_media(const xmlNode* child, Entry& entry, Fallbacks& fallbacks) {
  if (!read_media_object(child, entry, fallbacks)) return false;
  entry.media.back().bases = bases_of(child);
  return true;
}

std::optional<std::int64_t> date_of(const xmlNode* node) { return parse_date(text_of(node)); }

// The elements of other vocabularies that RSS items and Atom entries share:
// Dublin Core, content:encoded, an XHTML body, iTunes, Media RSS, atom:link.
void read_extension(const xmlNode* child, Entry& entry, Fallbacks& fallbacks) {
  Ns ns = ns_of(child);
  std::string_view name = local_name(child);
  if (ns == Ns::Content && name == "encoded") {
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
    entry.updated = date_of(child);
  } else if (ns == Ns::Itunes && name == "author") {
    entry.authors.push_back({text_of(child), std::nullopt});
  } else if (ns == Ns::Itunes && name == "summary") {
    if (!fallbacks.itunes_summary) fallbacks.itunes_summary = html_body(child);
  } else if (ns == Ns::Media && (name == "description" || name == "title")) {
    read_media_text(child, fallbacks);
  } else {
    read_media(child, entry, fallbacks);
  }
}

// The summary, in the order a reader looks for one, and the media title for
// an entry without a title of its own.
void finish_entry(Entry& entry, Fallbacks& fallbacks) {
  if (!entry.summary || util::utf8::trim(*entry.summary).empty()) {
    for (std::optional<Body>* candidate :
         {&fallbacks.dc_description, &fallbacks.itunes_summary, &fallbacks.media_description}) {
      if (!*candidate) continue;
      entry.summary = std::move((*candidate)->html);
      entry.summary_markup = (*candidate)->markup;
      break;
    }
  }
  if (!entry.title && fallbacks.media_title) {
    entry.title = std::move(fallbacks.media_title);
    entry.title_is_html = fallbacks.media_title_is_html;
  }
}

// ---------------------------------------------------------------- RSS

// "editor@example.com (Jane Doe)" or a bare name or address.
Person rss_person(std::string text) {
  Person person;
  std::string_view trimmed = util::utf8::trim(text);
  std::size_t open = trimmed.find(" (");
  if (open != std::string_view::npos && trimmed.ends_with(")") &&
      trimmed.substr(0, open).find('@') != std::string_view::npos) {
    person.email = std::string(trimmed.substr(0, open));
    person.name = std::string(trimmed.substr(open + 2, trimmed.size() - open - 3));
  } else if (trimmed.find('@') != std::string_view::npos &&
             trimmed.find(' ') == std::string_view::npos) {
    person.email = std::string(trimmed);
  } else {
    person.name = std::move(text);
  }
  return person;
}

// A guid is the item's address when it says so, or, as RSS 2.0 has it by
// default, when it does not say otherwise and is written as a web address
// (so "48213" is not taken for a page of the feed's site).
bool is_permalink(const xmlNode* guid, std::string_view id) {
  if (auto declared = attribute(guid, "isPermaLink")) {
    return util::ascii_iequals(util::utf8::trim(*declared), "true");
  }
  auto parsed = url::parse(util::utf8::trim(id));
  return parsed.ok() && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

bool has_article_link(const Entry& entry) {
  return std::any_of(entry.links.begin(), entry.links.end(), [](const Link& link) {
    return (link.rel.empty() || link.rel == "alternate") && !util::utf8::trim(link.href).empty();
  });
}

Entry read_rss_item(const xmlNode* item) {
  Entry entry;
  Fallbacks fallbacks;
  bool has_guid = false;
  bool permalink = false;
  for_each_child_element(item, [&](const xmlNode* child) {
    Ns ns = ns_of(child);
    std::string_view name = local_name(child);
    if (ns == Ns::None || ns == Ns::Rss) {
      if (name == "guid") {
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
        object.contents.push_back(media_content(child, "url"));
        entry.media.push_back(std::move(object));
      }
    } else {
      read_extension(child, entry, fallbacks);
    }
  });
  if (!has_guid) {
    if (auto about = attribute(item, "about")) entry.id = std::move(*about);  // RDF items
  }
  // Ahead of any blank <link>, which would only lead back to the feed.
  if (permalink && !has_article_link(entry)) {
    entry.links.insert(entry.links.begin(),
                       Link{std::string(util::utf8::trim(entry.id)), "alternate", {}, {}});
  }
  finish_entry(entry, fallbacks);
  return entry;
}

// The <image> of a channel or RDF document: its <url>.
std::optional<std::string> rss_image_url(const xmlNode* image) {
  std::optional<std::string> found;
  for_each_child_element(image, [&](const xmlNode* child) {
    if (!found && is_rss(child, "url")) found = text_of(child);
  });
  return found;
}

// A podcast's picture: href, as Apple documents it; some feeds write url instead.
std::optional<std::string> itunes_image(const xmlNode* node) {
  std::optional<std::string> href = non_empty(attribute(node, "href"));
  return href ? href : non_empty(attribute(node, "url"));
}

void read_rss_channel_child(const xmlNode* child, Feed& feed, std::vector<Link>& atom_links,
                            std::optional<std::string>& itunes) {
  Ns ns = ns_of(child);
  std::string_view name = local_name(child);
  if (ns == Ns::None || ns == Ns::Rss) {
    if (name == "title" && !feed.title) {
      feed.title = text_of(child);
    } else if (name == "link") {
      feed.links.push_back({text_of(child), "", std::nullopt, {}});
    } else if (name == "image" && !feed.logo) {
      feed.logo = rss_image_url(child);
    }
  } else if (ns == Ns::Atom && name == "link") {
    if (auto href = attribute(child, "href")) {
      atom_links.push_back(
          {std::move(*href), attribute(child, "rel").value_or(""), attribute(child, "type"), {}});
    }
  } else if (ns == Ns::Dc && name == "title" && !feed.title) {
    feed.title = text_of(child);
  } else if (ns == Ns::Itunes && name == "image" && !itunes) {
    itunes = itunes_image(child);
  }
}

// ---------------------------------------------------------------- Atom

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

// The body of a content or summary element. Atom 1.0 names the kind in
// type ("text", "html", "xhtml"); Atom 0.3 gives a MIME type and says in mode
// whether the body is inline XML (the default), escaped or base64.
std::string trimmed_lower_attribute(const xmlNode* node, const char* name) {
  return util::ascii_lower(util::utf8::trim(attribute(node, name).value_or("")));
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

Entry read_atom_entry(const xmlNode* node) {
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
          content.url = absolute_url(link.href);
          content.written = std::string(util::utf8::trim(link.href));
          content.content_type = non_empty(link.media_type);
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
      read_extension(child, entry, fallbacks);
    }
  });
  finish_entry(entry, fallbacks);
  return entry;
}

void read_atom_feed_child(const xmlNode* child, Feed& feed, std::optional<std::string>& itunes) {
  Ns ns = ns_of(child);
  if (ns == Ns::Itunes && local_name(child) == "image" && !itunes) itunes = itunes_image(child);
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

// ---------------------------------------------------------------- XML driver

struct ErrorSink {
  std::optional<std::string> first;
};

void collect_error(void* context, xmlErrorPtr error) {
  auto* sink = static_cast<ErrorSink*>(context);
  if (sink->first || error == nullptr || error->level < XML_ERR_ERROR) return;
  const std::string line = std::to_string(error->line);
  // The parser's limits (10 MB in one text, attribute or lookahead, and its nesting depth)
  // come with its own English and the codes of a failed allocation or an internal fault.
  if (error->code == XML_ERR_NO_MEMORY) {
    sink->first = "第 " + line + " 行：一段文字超过 10MB 上限，无法读取";
    return;
  }
  if (error->code == XML_ERR_INTERNAL_ERROR) {
    sink->first = "第 " + line + " 行：内容超出解析上限（单项超过 10MB 或嵌套过深），无法读取";
    return;
  }
  std::string message = error->message ? error->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  sink->first = "line " + line + ": " + message;
}

enum class Format { Rss, Atom };

struct ReaderCloser {
  void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

Result<Feed> read_xml(std::string_view text) {
  if (util::utf8::trim(text).empty()) return Error::feed_parse("the document is empty");
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });

  // No network, no DTD loading, no entity substitution: a document can name
  // nothing outside itself. CDATA comes out as plain text.
  constexpr int kOptions =
      XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, ReaderCloser> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kOptions));
  if (!reader) return Error::feed_parse("cannot start the XML reader");
  ErrorSink sink;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), collect_error, &sink);
  xmlTextReader* r = reader.get();

  Feed feed;
  std::vector<Link> atom_links;
  std::optional<std::string> itunes_image;
  std::optional<Format> format;
  bool in_channel = false;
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
    if (expanded == nullptr) break;
    if (*format == Format::Atom) {
      if (is_atom(expanded, "entry")) {
        feed.entries.push_back(read_atom_entry(expanded));
      } else {
        read_atom_feed_child(expanded, feed, itunes_image);
      }
    } else if (rss_item_level && is_rss(expanded, "item")) {
      feed.entries.push_back(read_rss_item(expanded));
    } else if (depth == 1 && is_rss(expanded, "image")) {
      if (!feed.logo) feed.logo = rss_image_url(expanded);  // RDF keeps it beside the channel
    } else if (depth == 2) {
      read_rss_channel_child(expanded, feed, atom_links, itunes_image);
    }
    status = xmlTextReaderNext(r);
  }
  if (status != 0 || sink.first) {
    return Error::feed_parse(sink.first.value_or("malformed XML"));
  }
  if (!format) return Error::feed_parse("the document is empty");
  // The channel's own <link> is its site; atom:link (mostly "self") follows it.
  for (Link& link : atom_links) feed.links.push_back(std::move(link));
  // A podcast's picture stands in for a logo it lacks, or one written blank.
  if (itunes_image && (!feed.logo || util::utf8::trim(*feed.logo).empty())) {
    feed.logo = std::move(itunes_image);
    feed.logo_bases.clear();
  }
  return feed;
}

// ---------------------------------------------------------------- JSON Feed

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
  if (auto id = item.find("id"); id != item.end()) {
    if (id->is_string()) {
      entry.id = id->get<std::string>();
    } else if (id->is_number()) {
      entry.id = id->dump();  // 1.0 feeds sometimes give numbers
    }
  }
  entry.title = json_string(item, "title");
  if (auto link = json_string(item, "url")) entry.links.push_back({*link, "alternate", {}, {}});
  if (auto link = json_string(item, "external_url")) {
    entry.links.push_back({*link, "related", {}, {}});
  }
  entry.content = json_string(item, "content_html");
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
  if (auto authors = item.find("authors"); authors != item.end() && authors->is_array()) {
    for (const auto& author : *authors) entry.authors.push_back(json_person(author));
  } else if (auto author = item.find("author"); author != item.end()) {
    entry.authors.push_back(json_person(*author));
  }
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

Result<Feed> read_json(std::string_view text) {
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
  if (auto home = json_string(document, "home_page_url")) {
    feed.links.push_back({*home, "alternate", {}, {}});
  }
  if (auto self = json_string(document, "feed_url")) feed.links.push_back({*self, "self", {}, {}});
  feed.logo = json_string(document, "icon");
  feed.icon = json_string(document, "favicon");
  if (auto items = document.find("items"); items != document.end() && items->is_array()) {
    for (const auto& item : *items) {
      if (item.is_object()) feed.entries.push_back(read_json_item(item));
    }
  }
  return feed;
}

}  // namespace

std::optional<std::int64_t> parse_date(std::string_view text) {
  std::string_view trimmed = util::utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() >= 10 && is_digit(trimmed[0]) && trimmed[4] == '-') {
    return parse_rfc3339(trimmed);
  }
  return parse_rfc822(trimmed);
}

Result<Feed> read_feed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') return read_json(text);
  return read_xml(text);
}

}  // namespace feed::reader
