#include "core/feed/parse.h"

#include <openssl/sha.h>

#include <cstring>
#include <unordered_map>

#include "core/feed/clean.h"
#include "core/feed/media.h"
#include "core/feed/sanitize.h"
#include "core/html/text.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::parse {
namespace {

constexpr std::size_t kSummaryScalars = 200;
constexpr std::size_t kGuidTextBytes = 256;

// Every "&amp;" becomes "&", once, left to right.
std::string unescape_amp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t found = text.find("&amp;", pos);
    if (found == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, found - pos));
    out.push_back('&');
    pos = found + 5;
  }
  return out;
}

// A title given as HTML is read as the text it stands for (references
// decoded, tags dropped, white space joined), never kept as markup.
std::string clean_title(const std::optional<std::string>& title, bool is_html) {
  if (!title) return {};
  if (is_html) return html::text::extract(*title).words;
  std::string_view trimmed = util::utf8::trim(*title);
  if (trimmed.find("&amp;") == std::string_view::npos) return std::string(trimmed);
  return unescape_amp(trimmed);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t found = text.find(from, pos);
    if (found == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, found - pos);
    out.append(to);
    pos = found + from.size();
  }
  text = std::move(out);
}

// The list image from the src of the first img that has one.
std::optional<std::string> image_from_src(const std::optional<std::string>& src,
                                          const url::Url* base) {
  if (!src) return std::nullopt;
  std::string_view value = util::utf8::trim(*src);
  if (value.empty() || value.starts_with("data:")) return std::nullopt;
  return resolve_url(base, value);
}

std::string summary_of(std::string_view text) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < kSummaryScalars) {
    util::utf8::decode(text, pos);
    ++count;
  }
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out.append("\u2026");
  return out;
}

std::string_view path_of_address(std::string_view address) {
  std::size_t cut = address.find_first_of("?#");
  return address.substr(0, cut);
}

bool looks_like_image_address(std::string_view address) {
  std::string lowered = util::ascii_lower(path_of_address(address));
  // Image CDNs append a style after "!" ("photo.JPG!thumb").
  if (std::size_t bang = lowered.find('!'); bang != std::string::npos) lowered.resize(bang);
  for (std::string_view extension :
       {".png", ".jpg", ".jpeg", ".gif", ".webp", ".avif", ".bmp", ".svg"}) {
    if (lowered.ends_with(extension)) return true;
  }
  return false;
}

std::optional<std::string> header_image(const ParsedEntry& entry, const url::Url* base) {
  for (const reader::MediaObject& object : entry.media) {
    for (const reader::MediaContent& content : object.contents) {
      if (!content.url) continue;
      if (content.content_type) {
        std::string_view type = *content.content_type;
        if (type.substr(0, type.find('/')) != "image") continue;
      } else if (!looks_like_image_address(*content.url)) {
        continue;
      }
      return resolve_url(base, *content.url);
    }
    if (!object.thumbnails.empty()) {
      std::string_view uri = util::utf8::trim(object.thumbnails.front());
      if (!uri.empty()) return resolve_url(base, uri);
    }
  }
  return std::nullopt;
}

std::string author_of(const ParsedEntry& entry) {
  if (entry.authors.empty()) return {};
  const reader::Person& person = entry.authors.front();
  std::string_view name = util::utf8::trim(person.name);
  bool placeholder = util::ascii_iequals(name, "author");
  if (person.email && (name.empty() || placeholder)) {
    return std::string(util::utf8::trim(*person.email));
  }
  return std::string(name);
}

// A stable identity for entries that carry neither id nor link.
std::string generated_guid(const NewArticle& article) {
  std::string material = article.title;
  material.push_back('|');
  material.append(article.published_at ? "Some(" + std::to_string(*article.published_at) + ")"
                                       : "None");
  material.push_back('|');
  std::string_view text = article.content_text;
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end;
    util::utf8::decode(text, next);
    if (next > kGuidTextBytes) break;
    end = next;
  }
  material.append(text.substr(0, end));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return "gen:" + util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace

std::string resolve_url(const url::Url* base, std::string_view text) {
  if (base == nullptr) return std::string(text);
  auto joined = url::join(*base, text);
  if (!joined.ok()) return std::string(text);
  return joined->href();
}

std::string html_to_text(std::string_view html) {
  std::string out;
  if (html.find('<') == std::string_view::npos) {
    util::utf8::append_words(out, html);
    return out;
  }
  return html::text::extract(html).words;
}

std::optional<std::string> first_image_url(std::string_view html, const url::Url* base) {
  if (html.find("<img") == std::string_view::npos) return std::nullopt;
  return image_from_src(html::text::extract(html).first_img_src, base);
}

namespace {

// The base in scope of an xml:base chain, each base resolved against the one
// around it and the outermost against `base`; nullopt when no base of the
// chain resolves (then `base` itself is in scope).
std::optional<url::Url> scoped_base(const url::Url* base, const std::vector<std::string>& bases) {
  std::optional<url::Url> scoped;
  for (const std::string& text : bases) {
    const url::Url* around = scoped ? &*scoped : base;
    auto next = around ? url::join(*around, text) : url::parse(text);
    if (next.ok()) scoped = std::move(next).value();
  }
  return scoped;
}

// Resolves `text` against the chain `bases` around `base`.
std::string resolve_in_scope(const url::Url* base, const std::vector<std::string>& bases,
                             std::string_view text) {
  const std::optional<url::Url> scoped = scoped_base(base, bases);
  return resolve_url(scoped ? &*scoped : base, text);
}

std::string resolve_link(const url::Url* base, const reader::Link& link) {
  return resolve_in_scope(base, link.bases, link.href);
}

// Enclosure and media addresses written relative to their xml:base chain or
// the document: made absolute, so the media steps after see them.
void resolve_media(std::vector<reader::MediaObject>& media, const url::Url* base) {
  for (reader::MediaObject& object : media) {
    const std::optional<url::Url> scoped = scoped_base(base, object.bases);
    const url::Url* around = scoped ? &*scoped : base;
    if (around == nullptr) continue;
    for (reader::MediaContent& content : object.contents) {
      if (content.url || content.written.empty()) continue;
      if (auto joined = url::join(*around, content.written); joined.ok())
        content.url = joined->href();
    }
    for (std::string& thumbnail : object.thumbnails)
      if (const std::string_view uri = util::utf8::trim(thumbnail); !uri.empty())
        thumbnail = resolve_url(around, uri);
  }
}

// Entries list enclosures and reply links beside the article itself; the
// article is the first alternate (or unqualified) link.
std::string article_link(const ParsedEntry& entry, const url::Url* base) {
  const reader::Link* link = nullptr;
  for (const reader::Link& candidate : entry.links) {
    if (candidate.rel.empty() || candidate.rel == "alternate") {
      link = &candidate;
      break;
    }
  }
  if (link == nullptr && !entry.links.empty()) link = &entry.links.front();
  return link != nullptr ? resolve_link(base, *link) : std::string();
}

// The guid an entry's id or link gives; empty when it must be generated from the content.
std::string_view given_guid(const ParsedEntry& entry, std::string_view link) {
  std::string_view id = util::utf8::trim(entry.id);
  return id.empty() ? link : id;
}

// convert_entry with the entry's HTML (content, else summary) and its link
// handed over, so that parse_feed can move the HTML out of the entry it no
// longer needs.
NewArticle convert_with_html(const ParsedEntry& entry, std::string html, reader::Markup markup,
                             const url::Url* base, std::string link, std::string guid) {
  // The entry's HTML resolves against its own xml:base chain, but the article
  // view resolves what is stored against the article link: under a chain the
  // addresses are made absolute here.
  const std::optional<url::Url> html_scope = scoped_base(base, entry.html_bases);
  const url::Url* html_base = html_scope ? &*html_scope : base;
  NewArticle article;
  article.title = clean_title(entry.title, entry.title_is_html);
  article.link = std::move(link);
  article.author = author_of(entry);
  article.published_at = entry.published ? entry.published : entry.updated;

  // Only HTML source can arrive escaped once more; text and XHTML were
  // written out here, and their "&lt;" stands for a "<" that is text.
  if (markup == reader::Markup::Html && html.find('<') == std::string::npos &&
      html.find("&lt;") != std::string::npos) {
    replace_all(html, "&lt;", "<");
    replace_all(html, "&gt;", ">");
    replace_all(html, "&quot;", "\"");
    replace_all(html, "&#39;", "'");
    replace_all(html, "&amp;", "&");
  }
  if (html_scope && html.find('<') != std::string::npos)
    html = sanitize::sanitize_html(html, html_scope->href());
  media::append_enclosures(html, entry);
  article.content_html = std::move(html);

  // One HTML parse serves both the text and the list image.
  const std::string& content = article.content_html;
  // Text and XHTML escaped here are HTML whose references must be read, even
  // without a tag.
  bool has_markup = content.find('<') != std::string::npos ||
                    (markup != reader::Markup::Html && content.find('&') != std::string::npos);
  bool has_image = content.find("<img") != std::string::npos;
  if (has_markup) {
    html::text::Extract extract = html::text::extract(content);
    article.content_text = std::move(extract.words);
    if (has_image) article.image_url = image_from_src(extract.first_img_src, html_base);
  } else {
    util::utf8::append_words(article.content_text, content);
  }
  article.summary = summary_of(article.content_text);
  article.image_header = header_image(entry, base);

  article.guid = guid.empty() ? generated_guid(article) : std::move(guid);
  return article;
}

// The markup of the body convert_with_html is given: the content's, else the summary's.
reader::Markup body_markup(const ParsedEntry& entry) {
  if (entry.content) return entry.content_markup;
  if (entry.summary) return entry.summary_markup;
  return reader::Markup::Html;
}

std::string entry_html(const ParsedEntry& entry) {
  if (entry.content) return *entry.content;
  if (entry.summary) return *entry.summary;
  return {};
}

// The identity of an entry without an id whose link an earlier entry of the document has
// too: the link alone would make the two one article.
std::string shared_link_guid(std::string_view link, const std::string& title,
                             std::optional<std::int64_t> published_at) {
  std::string material(link);
  material.push_back('|');
  material.append(title);
  material.push_back('|');
  material.append(published_at ? "Some(" + std::to_string(*published_at) + ")" : "None");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return "gen:" + util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

// The guid of each entry (empty: generated from its content) and whether the caller holds
// it. Entries that share a link (and have no id) get their own values, the link staying with
// the entry that holds it (parse_feed's contract).
struct Identities {
  std::vector<std::string> guids;
  std::vector<bool> held;
};

Identities identities(const std::vector<ParsedEntry>& entries,
                      const std::vector<std::string>& links, const KnownGuids& known,
                      const HeldUnder& held_under) {
  const std::size_t count = entries.size();
  Identities out{std::vector<std::string>(count), std::vector<bool>(count, false)};
  // Members of each shared link, in document order, and their own values.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_link;
  for (std::size_t i = 0; i < count; ++i) {
    out.guids[i] = std::string(given_guid(entries[i], links[i]));
    if (util::utf8::trim(entries[i].id).empty() && !links[i].empty())
      by_link[links[i]].push_back(i);
  }
  struct Group {
    std::string_view link;
    std::vector<std::size_t> members;
    std::vector<std::string> own;
    std::vector<std::string> titles;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < count; ++i) {
    auto found = by_link.find(links[i]);
    if (found == by_link.end() || found->second.size() < 2 || found->second.front() != i) continue;
    Group group{links[i], found->second, {}, {}};
    for (std::size_t member : group.members) {
      const ParsedEntry& entry = entries[member];
      group.titles.push_back(clean_title(entry.title, entry.title_is_html));
      group.own.push_back(shared_link_guid(group.link, group.titles.back(),
                                           entry.published ? entry.published : entry.updated));
    }
    groups.push_back(std::move(group));
  }
  if (!known) {
    for (const Group& group : groups)
      for (std::size_t k = 1; k < group.members.size(); ++k)
        out.guids[group.members[k]] = group.own[k];
    return out;
  }
  // One question for every guid there may be: the plain ones (a shared link once, for its
  // first entry) and each member's own.
  std::vector<bool> later_member(count, false);
  for (const Group& group : groups)
    for (std::size_t k = 1; k < group.members.size(); ++k) later_member[group.members[k]] = true;
  std::vector<std::string> asked;
  std::vector<std::size_t> asked_for;  // the entry each plain question is for
  for (std::size_t i = 0; i < count; ++i) {
    if (out.guids[i].empty() || later_member[i]) continue;
    asked.push_back(out.guids[i]);
    asked_for.push_back(i);
  }
  const std::size_t plain = asked.size();
  for (const Group& group : groups)
    for (const std::string& own : group.own) asked.push_back(own);
  std::vector<bool> answer = known(asked);
  answer.resize(asked.size(), false);
  for (std::size_t k = 0; k < plain; ++k) out.held[asked_for[k]] = answer[k];
  std::size_t next = plain;
  for (const Group& group : groups) {
    const bool link_held = out.held[group.members.front()];
    std::optional<HeldArticle> holder;
    if (link_held && held_under) holder = held_under(std::string(group.link));
    bool link_taken = false;
    for (std::size_t k = 0; k < group.members.size(); ++k, ++next) {
      const std::size_t member = group.members[k];
      if (answer[next]) {
        out.guids[member] = group.own[k];
        out.held[member] = true;
        continue;
      }
      bool takes_link = !link_taken;
      if (link_held && held_under) {
        const ParsedEntry& entry = entries[member];
        takes_link = takes_link && holder && holder->title == group.titles[k] &&
                     holder->published_at == (entry.published ? entry.published : entry.updated);
      }
      if (takes_link) {
        link_taken = true;  // out.guids holds the link already
        out.held[member] = link_held;
      } else {
        out.guids[member] = group.own[k];
        out.held[member] = false;
      }
    }
  }
  return out;
}

}  // namespace

NewArticle convert_entry(const ParsedEntry& entry, const url::Url* base) {
  ParsedEntry resolved = entry;
  resolve_media(resolved.media, base);
  std::string link = article_link(resolved, base);
  std::string guid(given_guid(resolved, link));
  return convert_with_html(resolved, entry_html(resolved), body_markup(resolved), base,
                           std::move(link), std::move(guid));
}

Result<ParsedFeed> parse_feed(std::string_view body, std::optional<std::string_view> content_type,
                              std::string_view document_url, const KnownGuids& known,
                              const HeldUnder& held_under) {
  std::string text = clean::decode_to_utf8(body, content_type);
  // JSON Feed is not XML: its "&" (in URLs above all) must stay as it is.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  bool is_json = first != std::string::npos && text[first] == '{';
  if (!is_json) text = clean::fix_entities(std::move(text));
  reader::Feed feed = TRY(reader::read_feed(text));

  auto parsed_base = url::parse(document_url);
  const url::Url* base = parsed_base.ok() ? &parsed_base.value() : nullptr;

  ParsedFeed result;
  result.title = clean_title(feed.title, feed.title_is_html);
  if (!feed.links.empty()) result.site_url = resolve_link(base, feed.links.front());
  const std::optional<std::string>& image = feed.logo ? feed.logo : feed.icon;
  if (image) {
    std::string resolved = resolve_in_scope(base, feed.logo ? feed.logo_bases : feed.icon_bases,
                                            util::utf8::trim(*image));
    if (!resolved.empty()) result.image = std::move(resolved);
  }
  std::vector<std::string> links;
  links.reserve(feed.entries.size());
  for (const ParsedEntry& entry : feed.entries) links.push_back(article_link(entry, base));
  // Converting an entry (its HTML sanitised, its text extracted) is most of a parse, and most
  // entries of a refresh are ones the store already holds.
  Identities ids = identities(feed.entries, links, known, held_under);
  result.articles.reserve(feed.entries.size());
  for (std::size_t i = 0; i < feed.entries.size(); ++i) {
    if (ids.held[i]) continue;
    ParsedEntry& entry = feed.entries[i];
    resolve_media(entry.media, base);
    const reader::Markup markup = body_markup(entry);
    std::string html;
    if (entry.content) {
      html = std::move(*entry.content);
    } else if (entry.summary) {
      html = std::move(*entry.summary);
    }
    result.articles.push_back(convert_with_html(entry, std::move(html), markup, base,
                                                std::move(links[i]), std::move(ids.guids[i])));
  }
  return result;
}

}  // namespace feed::parse
