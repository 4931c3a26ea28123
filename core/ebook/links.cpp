/*
 * Marks anchors in chapter markup and turns links between chapter files into chapter-number
 * fragments. Both passes read the markup tag by tag, copy untouched stretches through by offset
 * and splice in their change, with `copied` marking how much of the input is already dealt with.
 * Anchor names and link fragments go through the same decoding and escaping, so that the two match
 * as text. A chapter missing from the ChapterIndex when links are rewritten keeps the links to it
 * as written.
 */
#include "core/ebook/links.h"

#include <cctype>
#include <optional>

#include "core/html/serialize.h"
#include "core/html/tokenizer.h"
#include "core/url/url.h"

namespace ebook::links {
namespace {

using html::tokenizer::BodyReader;
using html::tokenizer::equal_name;
using html::tokenizer::RawAttribute;
using html::tokenizer::Token;
using html::tokenizer::TokenType;

// The pointer leads into the token's own attributes, so it must not be used after the token is
// read again.
const RawAttribute* find_attribute(const Token& token, std::string_view lower_name) {
  for (const RawAttribute& attribute : token.attributes)
    if (!attribute.duplicate && equal_name(attribute.name, lower_name)) return &attribute;
  return nullptr;
}

// "scheme:" at the start, as a URL parser reads one.
bool has_scheme(std::string_view value) {
  if (value.empty() || !std::isalpha(static_cast<unsigned char>(value[0]))) return false;
  // The first character outside the scheme set ends the search: "ch1.xhtml#a:b" stops at '#' and
  // has no scheme, while "mailto:x" has one.
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

// The chapter an address inside chapter `own` (at `dir`) names, or nothing.
std::optional<std::size_t> target_chapter(std::string_view path, const paths::PathIndex::Dir& dir,
                                          std::size_t own, const ChapterIndex& chapters) {
  // A bare "#note" has no path and stays within its own chapter.
  if (path.empty()) return own;
  auto found = chapters.find(dir, path);
  // Package names are matched as written first; an escaped href names the
  // file its escapes spell.
  if (!found && path.find('%') != std::string_view::npos)
    found = chapters.find(dir, url::percent_decode(path));
  return found;
}

}  // namespace

ChapterIndex::ChapterIndex(std::initializer_list<std::pair<std::string, std::size_t>> entries) {
  for (const auto& [path, chapter] : entries) add(path, chapter);
}

std::string mark_anchors(std::string body_text) {
  const std::string_view body = body_text;
  std::string out;
  std::size_t copied = 0;
  BodyReader reader(body);
  Token token;
  while (reader.next(token)) {
    if (token.type != TokenType::StartTag || !token.plain) continue;
    const RawAttribute* anchor = find_attribute(token, "id");
    if (anchor == nullptr && token.name == "a") anchor = find_attribute(token, "name");
    if (anchor == nullptr || anchor->value.empty() || find_attribute(token, kAnchorAttribute))
      continue;
    // Right after the tag name, decoded and escaped as the sanitiser writes
    // values, in double quotes: any id (quotes, '<' and references in it
    // included) gives the name a link's fragment decodes to.
    std::string name;
    if (!html::tokenizer::decode_references(name, anchor->value, true)) continue;
    // For "<p id="x">" at offset 10 this is 12, just past "<p"; it is never 0, so `copied == 0`
    // means that nothing has been inserted yet.
    const std::size_t at = token.begin + 1 + token.name.size();
    if (copied == 0) out.reserve(body.size() + body.size() / 8);
    out.append(body.substr(copied, at - copied));
    out += ' ';
    out.append(kAnchorAttribute);
    out += "=\"";
    out += html::serialize::escape_attribute(name);
    out += '"';
    copied = at;
  }
  // A chapter without anchors goes on as it came, not copied.
  if (copied == 0) return body_text;
  out.append(body.substr(copied));
  return out;
}

std::string rewrite_chapter_links(std::string_view html, std::string_view chapter_dir,
                                  std::size_t own, const ChapterIndex& chapters) {
  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  BodyReader reader(html);
  Token token;
  std::string value;
  const paths::PathIndex::Dir dir = chapters.dir(chapter_dir);
  while (reader.next(token)) {
    if (token.type != TokenType::StartTag || !token.plain || token.name != "a") continue;
    const RawAttribute* href = find_attribute(token, "href");
    if (href == nullptr || href->value.empty()) continue;
    value.clear();
    if (!html::tokenizer::decode_references(value, href->value, true)) continue;
    if (has_scheme(value) || value.starts_with("//")) continue;
    const std::size_t hash = value.find('#');
    // Without a '#' the whole value is the path. "ch2.xhtml?x#p" gives path "ch2.xhtml" and
    // fragment "p"; the '#' is cut first, so a '?' inside the fragment stays there.
    std::string_view path = std::string_view(value).substr(0, hash);
    path = path.substr(0, path.find('?'));
    const std::string_view fragment =
        hash == std::string::npos ? std::string_view() : std::string_view(value).substr(hash + 1);
    if (path.empty() && fragment.empty()) continue;
    const std::optional<std::size_t> chapter = target_chapter(path, dir, own, chapters);
    if (!chapter) continue;

    // The raw value is a view into `html`, so the pointer difference is its offset; the decoded
    // `value` is a separate string and could not give it.
    const std::size_t begin = static_cast<std::size_t>(href->value.data() - html.data());
    const std::size_t end = begin + href->value.size();
    const bool quoted = begin > 0 && (html[begin - 1] == '"' || html[begin - 1] == '\'');
    out.append(html.substr(copied, begin - copied));
    // An unquoted value gains quotes, since a decoded fragment may hold characters, such as a
    // space, that would end it early.
    if (!quoted) out += '"';
    out += "#c" + std::to_string(*chapter);
    if (!fragment.empty()) {
      out += ':';
      out += html::serialize::escape_attribute(fragment);
    }
    if (!quoted) out += '"';
    copied = end;
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace ebook::links
