#include "core/ebook/epub.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

#include "core/ebook/links.h"
#include "core/feed/sanitize.h"
#include "core/util/utf8.h"

namespace ebook::epub {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// A chapter with less text than this is a cover, image or blank page.
constexpr std::size_t kMinChapterChars = 8;

std::string fail(std::string_view reason) { return "EPUB 解析失败: " + std::string(reason); }

// --- Matching as the book's patterns do: case-insensitive with Unicode
// simple folding (which adds U+017F for "s" and U+212A for "k" to the ASCII
// letters), Unicode white space for \s and Unicode word characters for \b.

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// End of `lower` (ASCII, lower case) matched at `pos`, or npos.
std::size_t match_at(std::string_view t, std::size_t pos, std::string_view lower) {
  for (char c : lower) {
    if (pos >= t.size()) return npos;
    if (ascii_lower(t[pos]) == c) {
      ++pos;
    } else if (c == 's' && t.substr(pos, 2) == "\xC5\xBF") {
      pos += 2;
    } else if (c == 'k' && t.substr(pos, 3) == "\xE2\x84\xAA") {
      pos += 3;
    } else {
      return npos;
    }
  }
  return pos;
}

// First position at or after `from` where `lower` matches. `lower` starts
// with a character that has no other case, so a byte search finds candidates.
std::size_t find_at(std::string_view t, std::size_t from, std::string_view lower) {
  for (std::size_t i = t.find(lower[0], from); i != npos; i = t.find(lower[0], i + 1))
    if (match_at(t, i, lower) != npos) return i;
  return npos;
}

// The same for a literal that starts with an ASCII letter.
std::size_t find_letter_at(std::string_view t, std::size_t from, std::string_view lower) {
  for (std::size_t i = from; i < t.size(); ++i)
    if (match_at(t, i, lower) != npos) return i;
  return npos;
}

bool is_word(char32_t c) {
  if (c < 0x80)
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const auto scalar = static_cast<UChar32>(c);
  return u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(scalar) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(scalar, UCHAR_JOIN_CONTROL);
}

// Whether the scalar starting at `pos` is a word character (false at the end).
bool word_at(std::string_view t, std::size_t pos) {
  if (pos >= t.size()) return false;
  return is_word(util::utf8::decode(t, pos));
}

// Whether the scalar ending just before `pos` is a word character.
bool word_before(std::string_view t, std::size_t pos) {
  if (pos == 0) return false;
  if (static_cast<unsigned char>(t[pos - 1]) < 0x80)
    return is_word(static_cast<char32_t>(t[pos - 1]));
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80)
    --start;
  std::size_t next = start;
  const char32_t c = util::utf8::decode(t, next);
  return next == pos && is_word(c);
}

std::size_t skip_space(std::string_view t, std::size_t pos) {
  while (pos < t.size()) {
    std::size_t next = pos;
    if (!util::utf8::is_white_space(util::utf8::decode(t, next))) break;
    pos = next;
  }
  return pos;
}

// The first of a character at or after `from`, remembered for the rising
// starts of one left-to-right pass, so that a text full of opening quotes
// without a closing one costs one search, not one per opening.
class NextOf {
 public:
  NextOf(std::string_view t, char c) : t_(t), c_(c) {}
  std::size_t operator()(std::size_t from) {
    if (!known_ || from < asked_ || (found_ != npos && from > found_)) {
      asked_ = from;
      found_ = t_.find(c_, from);
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view t_;
  char c_;
  bool known_ = false;
  std::size_t asked_ = 0;
  std::size_t found_ = npos;
};

// (?i)full-path\s*=\s*"([^"]+)" — the first match's group 1.
std::optional<std::string> find_full_path(std::string_view t) {
  NextOf quote(t, '"');
  for (std::size_t p = find_letter_at(t, 0, "full-path"); p != npos;
       p = find_letter_at(t, p + 1, "full-path")) {
    std::size_t q = skip_space(t, p + 9);
    if (q >= t.size() || t[q] != '=') continue;
    q = skip_space(t, q + 1);
    if (q >= t.size() || t[q] != '"') continue;
    const std::size_t close = quote(q + 1);
    if (close == npos) return std::nullopt;  // no later value can close either
    if (close > q + 1) return std::string(t.substr(q + 1, close - q - 1));
  }
  return std::nullopt;
}

// (?is)<body[^>]*>(.*)</body> — group 1 of the first match.
std::optional<std::string_view> find_body(std::string_view t) {
  const std::size_t open = find_at(t, 0, "<body");
  if (open == npos) return std::nullopt;
  const std::size_t gt = t.find('>', open + 5);
  if (gt == npos) return std::nullopt;
  // The greedy group ends at the last closing tag; a later opening tag has a
  // later '>', so when this one fails every one does.
  for (std::size_t close = t.rfind('<'); close != npos && close > gt;
       close = close == 0 ? npos : t.rfind('<', close - 1)) {
    if (match_at(t, close, "</body>") != npos) return t.substr(gt + 1, close - gt - 1);
  }
  return std::nullopt;
}

bool is_heading_digit(std::string_view t, std::size_t pos) {
  return pos < t.size() && t[pos] >= '1' && t[pos] <= '3';
}

// (?is)<h[1-3][^>]*>(.*?)</h[1-3]> — group 1 of the first match.
std::optional<std::string_view> find_heading(std::string_view t) {
  for (std::size_t p = find_at(t, 0, "<h"); p != npos; p = find_at(t, p + 1, "<h")) {
    if (!is_heading_digit(t, p + 2)) continue;
    const std::size_t gt = t.find('>', p + 3);
    if (gt == npos) return std::nullopt;
    for (std::size_t c = find_at(t, gt + 1, "</h"); c != npos; c = find_at(t, c + 1, "</h")) {
      if (is_heading_digit(t, c + 3) && c + 4 < t.size() && t[c + 4] == '>')
        return t.substr(gt + 1, c - gt - 1);
    }
    return std::nullopt;  // later openings close no earlier than this one
  }
  return std::nullopt;
}

struct TocMatch {
  std::string_view target;
  std::string_view label;
};

// (?is)<a\b[^>]*\bhref\s*=\s*"([^"]+)"[^>]*>(.*?)</a> over the whole text.
std::vector<TocMatch> nav_links(std::string_view t) {
  std::vector<TocMatch> out;
  std::vector<std::size_t> closes;  // every "</a>", for the lazy group's end
  for (std::size_t c = find_at(t, 0, "</a>"); c != npos; c = find_at(t, c + 1, "</a>"))
    closes.push_back(c);
  if (closes.empty()) return out;
  std::size_t i = 0;
  while (true) {
    const std::size_t p = find_at(t, i, "<a");
    if (p == npos) break;
    if (word_at(t, p + 2)) {
      i = p + 1;
      continue;
    }
    const std::size_t gt = t.find('>', p + 2);
    if (gt == npos) break;
    // The greedy [^>]* tries the last href of the tag first.
    bool found = false;
    for (std::size_t q = gt; q-- > p + 2 && !found;) {
      if (ascii_lower(t[q]) != 'h' || word_before(t, q)) continue;
      std::size_t v = match_at(t, q, "href");
      if (v == npos) continue;
      v = skip_space(t, v);
      if (v >= t.size() || t[v] != '=') continue;
      v = skip_space(t, v + 1);
      if (v >= t.size() || t[v] != '"') continue;
      const std::size_t close = t.find('"', v + 1);
      if (close == npos || close == v + 1) continue;
      // Before the tag's '>' the value closes with no '>' after it but that one.
      const std::size_t end = close < gt ? gt : t.find('>', close + 1);
      if (end == npos) continue;
      const auto a = std::lower_bound(closes.begin(), closes.end(), end + 1);
      if (a == closes.end()) continue;
      out.push_back({t.substr(v + 1, close - v - 1), t.substr(end + 1, *a - end - 1)});
      i = *a + 4;
      found = true;
    }
    // Every "<a" before this tag's '>' shares its candidates, so none matches.
    if (!found) i = gt + 1;
  }
  return out;
}

// (?is)<navPoint\b.*?<text>(.*?)</text>.*?<content\s+src="([^"]+)" over the
// whole text. Each part is searched from where the last one ended; when one
// is missing no later navPoint can match either, so the scan is linear.
std::vector<TocMatch> nav_points(std::string_view t) {
  std::vector<TocMatch> out;
  std::size_t i = 0;
  while (true) {
    const std::size_t p = find_at(t, i, "<navpoint");
    if (p == npos) break;
    if (word_at(t, p + 9)) {
      i = p + 1;
      continue;
    }
    const std::size_t text = find_at(t, p + 9, "<text>");
    if (text == npos) break;
    const std::size_t text_end = find_at(t, text + 6, "</text>");
    if (text_end == npos) break;
    std::size_t src = npos;
    std::size_t close = npos;
    for (std::size_t c = find_at(t, text_end + 7, "<content"); c != npos;
         c = find_at(t, c + 1, "<content")) {
      const std::size_t s = skip_space(t, c + 8);
      if (s == c + 8) continue;
      const std::size_t v = match_at(t, s, "src=\"");
      if (v == npos) continue;
      close = t.find('"', v);
      if (close == npos) return out;
      if (close == v) continue;
      src = v;
      break;
    }
    if (src == npos) break;
    out.push_back({t.substr(src, close - src), t.substr(text + 6, text_end - text - 6)});
    i = close + 1;
  }
  return out;
}

// Attribute values of the package document: five entities, "&amp;" last.
std::string decode_attribute(std::string_view value) {
  std::string s(value);
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    if (s.find(from) == std::string::npos) continue;
    std::string next;
    next.reserve(s.size());
    std::size_t at = 0;
    for (std::size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, at)) {
      next.append(s, at, hit - at);
      next += to;
      at = hit + from.size();
    }
    next.append(s, at);
    s = std::move(next);
  }
  return s;
}

constexpr std::size_t kLongestReference = 10;
constexpr std::size_t kRewriteGrowth = 8;
constexpr std::size_t kRewriteSlack = 64 << 10;

// Character data: character references and the predefined entities, line
// breaks as LF. A reference that is neither stays as written.
std::string decode_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    if (c != '&') {
      out += c;
      continue;
    }
    // No reference decoded here is longer than "#x" and eight digits, so the
    // ';' is looked for that far only: a run of '&' stays linear.
    const std::size_t semi = raw.substr(0, i + 2 + kLongestReference).find(';', i + 1);
    if (semi == npos) {
      out += c;
      continue;
    }
    const std::string_view name = raw.substr(i + 1, semi - i - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& [entity, ch] : kNamed) {
      if (name == entity) {
        out += ch;
        done = true;
      }
    }
    if (!done && name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      bool valid = !digits.empty() && digits.size() <= 8;
      for (char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9')
          v = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
          v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
          v = d - 'A' + 10;
        if (v < 0)
          valid = false;
        else
          value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      if (valid && value > 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
        util::utf8::append(out, static_cast<char32_t>(value));
        done = true;
      }
    }
    if (done) {
      i = semi;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == npos ? name : name.substr(colon + 1);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The attributes the package scan reads; every other one is skipped unread.
constexpr std::string_view kWanted[] = {"id",   "href",    "media-type", "properties",
                                        "name", "content", "idref"};
constexpr std::size_t kWantedCount = std::size(kWanted);

// Values of the wanted attributes by their index in kWanted.
using Attributes = std::array<std::optional<std::string>, kWantedCount>;

std::size_t wanted_index(std::string_view local) {
  for (std::size_t k = 0; k < kWantedCount; ++k)
    if (kWanted[k] == local) return k;
  return kWantedCount;
}

// The attributes of a tag, read leniently: a name without a value, an
// unquoted value or a repeated name is skipped and the rest still count.
// Names are remembered in a hash set, so a tag with a flood of attributes
// costs one pass.
Attributes read_attributes(std::string_view s) {
  Attributes out;
  std::unordered_set<std::string_view> seen;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && is_xml_space(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t name_start = i;
    while (i < s.size() && !is_xml_space(s[i]) && s[i] != '=') ++i;
    const std::string_view name = s.substr(name_start, i - name_start);
    std::size_t j = i;
    while (j < s.size() && is_xml_space(s[j])) ++j;
    if (j >= s.size() || s[j] != '=') continue;  // no value: the next token is read as a name
    ++j;
    while (j < s.size() && is_xml_space(s[j])) ++j;
    if (j >= s.size()) break;
    if (s[j] != '"' && s[j] != '\'') {
      while (j < s.size() && !is_xml_space(s[j])) ++j;
      i = j;
      continue;
    }
    const std::size_t close = s.find(s[j], j + 1);
    if (close == npos) break;
    const std::string_view value = s.substr(j + 1, close - j - 1);
    i = close + 1;
    // A repeated name matters only for the attributes read, so only theirs are kept.
    const std::size_t k = wanted_index(local_name(name));
    if (name.empty() || k == kWantedCount || !seen.insert(name).second) continue;
    out[k] = decode_attribute(value);
  }
  return out;
}

const std::string* attribute(const Attributes& attrs, std::string_view name) {
  const std::size_t k = wanted_index(name);
  return k < kWantedCount && attrs[k] ? &*attrs[k] : nullptr;
}

bool has_token(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i < list.size()) {
    i = skip_space(list, i);
    std::size_t end = i;
    while (end < list.size()) {
      std::size_t next = end;
      if (util::utf8::is_white_space(util::utf8::decode(list, next))) break;
      end = next;
    }
    if (end > i && list.substr(i, end - i) == token) return true;
    i = end;
  }
  return false;
}

void apply_tag(OpfPackage& package, std::unordered_set<std::string>& spine_seen,
               std::size_t max_items, std::string_view local, std::string_view attribute_text) {
  if (local != "item" && local != "meta" && local != "itemref") return;
  const Attributes attrs = read_attributes(attribute_text);
  if (local == "meta") {
    const std::string* name = attribute(attrs, "name");
    if (name == nullptr || *name != "cover") return;
    const std::string* content = attribute(attrs, "content");
    package.cover_id = content ? std::optional<std::string>(*content) : std::nullopt;
  } else if (local == "item") {
    const std::string* id = attribute(attrs, "id");
    const std::string* href = attribute(attrs, "href");
    if (id == nullptr || href == nullptr) return;
    ManifestItem item;
    item.href = *href;
    if (const std::string* type = attribute(attrs, "media-type")) item.media_type = *type;
    if (const std::string* properties = attribute(attrs, "properties"))
      item.properties = *properties;
    if (has_token(item.properties, "nav")) package.nav_href = item.href;
    if (item.media_type == "application/x-dtbncx+xml") package.ncx_href = item.href;
    if (has_token(item.properties, "cover-image")) package.cover_image_href = item.href;
    if (package.manifest.size() >= max_items && !package.manifest.contains(*id)) return;
    auto [it, inserted] = package.manifest.insert_or_assign(*id, std::move(item));
    if (inserted) package.manifest_order.push_back(*id);
  } else if (const std::string* idref = attribute(attrs, "idref")) {
    if (package.spine.size() >= max_items) return;
    if (spine_seen.insert(*idref).second) package.spine.push_back(*idref);
  }
}

// The end of a declaration such as <!DOCTYPE ...>, past an internal subset.
std::size_t declaration_end(std::string_view t, std::size_t from) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = from; i < t.size(); ++i) {
    const char c = t[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return i;
    }
  }
  return npos;
}

// The entry as UTF-8 text, read in place: a chapter is held once.
std::optional<std::string> read_text_entry(const Archive& archive, std::string_view name) {
  std::string text;
  if (!archive.read_into(name, Archive::kMaxEntryBytes, text)) return std::nullopt;
  // Most book text is valid already; checking is cheaper than rebuilding.
  if (!util::utf8::is_valid(text)) text = util::utf8::to_valid(text);
  return text;
}

}  // namespace

Archive::Archive(zip::Reader reader, std::uint64_t file_bytes)
    : reader_(std::move(reader)),
      expanded_limit_(
          std::min(kMaxExpandedBytes, kExpandedSlack + kExpandedPerFileByte * file_bytes)),
      image_limit_(std::min(kMaxEntryBytes, file_bytes + kImageSlack)),
      // Real books hold few directories besides their files.
      names_(reader_.entries().size() + kIndexSlackNodes) {
  const auto& entries = reader_.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) names_.add(entries[i].name, i);
}

std::optional<std::string_view> Archive::resolve(const paths::PathIndex::Dir& dir,
                                                 std::string_view href) const {
  const std::optional<std::size_t> at = names_.find(dir, href);
  if (!at) return std::nullopt;
  return std::string_view(reader_.entries()[*at].name);
}

ResourceMap::ResourceMap(std::initializer_list<std::pair<std::string, std::string>> entries) {
  for (const auto& [path, resource] : entries) add(path, resource);
}

void ResourceMap::add(std::string_view archive_path, std::string resource_path) {
  index_.add(archive_path, resources_.size());
  resources_.push_back(std::move(resource_path));
}

const std::string* ResourceMap::find(const paths::PathIndex::Dir& dir,
                                     std::string_view href) const {
  const std::optional<std::size_t> at = index_.find(dir, href);
  return at ? &resources_[*at] : nullptr;
}

std::size_t max_package_items(const Archive& archive) {
  return kPackageItemsPerEntry * archive.zip().entries().size() + kPackageItemSlack;
}

Result<Archive> Archive::open(std::span<const std::uint8_t> bytes) {
  return Archive(TRY(zip::Reader::open(bytes)), bytes.size());
}

template <class Bytes>
bool Archive::read_into(std::string_view name, std::uint64_t limit, Bytes& out) const {
  out.clear();
  limit = std::min(limit, kMaxEntryBytes);
  const zip::Entry* entry = reader_.find(name);
  if (entry == nullptr || entry->uncompressed_size > limit) return false;
  out.reserve(
      static_cast<std::size_t>(std::min(entry->uncompressed_size, expanded_limit_ - expanded_)));
  // Bytes count against the book as they come, even when the read then fails.
  auto read = reader_.read(*entry, limit, [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    if (chunk.size() > expanded_limit_ - expanded_) {
      over_budget_ = true;
      return Error::zip("book expands past its limit");
    }
    expanded_ += chunk.size();
    out.insert(out.end(), chunk.begin(), chunk.end());
    return error::ok();
  });
  return read.ok();
}

template bool Archive::read_into(std::string_view, std::uint64_t, std::string&) const;
template bool Archive::read_into(std::string_view, std::uint64_t, std::vector<std::uint8_t>&) const;

std::optional<std::vector<std::uint8_t>> read_entry(const Archive& archive, std::string_view name,
                                                    std::uint64_t limit) {
  std::vector<std::uint8_t> bytes;
  if (!archive.read_into(name, limit, bytes)) return std::nullopt;
  return bytes;
}

OpfPackage parse_opf(std::string_view t, std::size_t max_items) {
  OpfPackage package;
  enum class Target { None, Title, Creator } target = Target::None;
  std::vector<std::string_view> open;  // start tags not yet ended
  std::unordered_set<std::string> spine_seen;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '<') {
      std::size_t lt = t.find('<', i);
      if (lt == npos) lt = t.size();
      if (target != Target::None) {
        std::string& field = target == Target::Title ? package.title : package.author;
        if (field.empty()) {
          const std::string text = decode_text(t.substr(i, lt - i));
          const std::string_view trimmed = util::utf8::trim(text);
          if (!trimmed.empty()) field = std::string(trimmed);
        }
      }
      i = lt;
      continue;
    }
    const std::string_view rest = t.substr(i);
    std::size_t end = npos;
    if (rest.starts_with("<!--")) {
      end = t.find("-->", i + 4);
      if (end == npos) break;
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      end = t.find("]]>", i + 9);
      if (end == npos) break;
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<?")) {
      end = t.find("?>", i + 2);
      if (end == npos) break;
      i = end + 2;
      continue;
    }
    if (rest.starts_with("<!")) {
      end = declaration_end(t, i + 2);
      if (end == npos) break;
      i = end + 1;
      continue;
    }
    if (rest.starts_with("</")) {
      end = t.find('>', i + 2);
      if (end == npos) break;
      std::string_view name = t.substr(i + 2, end - i - 2);
      while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
      if (open.empty() || open.back() != name) break;  // mismatched end tag: stop here
      open.pop_back();
      target = Target::None;
      i = end + 1;
      continue;
    }
    // A start or empty-element tag ends at the first '>' outside quotes.
    char quote = 0;
    for (end = i + 1; end < t.size(); ++end) {
      const char c = t[end];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (end >= t.size()) break;
    std::string_view body = t.substr(i + 1, end - i - 1);
    const bool empty = body.ends_with('/');
    if (empty) body.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < body.size() && !is_xml_space(body[name_end])) ++name_end;
    const std::string_view name = body.substr(0, name_end);
    if (name.empty()) break;
    const std::string_view local = local_name(name);
    if (!empty) {
      if (local == "title") target = Target::Title;
      if (local == "creator") target = Target::Creator;
      open.push_back(name);
    }
    apply_tag(package, spine_seen, max_items, local, body.substr(name_end));
    i = end + 1;
  }
  return package;
}

namespace {

// The table from both passes; `key` gives the path a target part names, or
// nothing to skip the match.
template <typename Key>
TableOfContents toc_of(std::string_view text, Key&& key) {
  TableOfContents toc;
  const auto add = [&](const std::vector<TocMatch>& matches) {
    for (const TocMatch& m : matches) {
      const std::string_view target = m.target.substr(0, m.target.find('#'));
      if (target.empty()) continue;
      std::string title = html_to_text(m.label);
      if (title.empty()) continue;
      if (auto path = key(target)) toc.try_emplace(std::move(*path), std::move(title));
    }
  };
  add(nav_links(text));
  add(nav_points(text));
  return toc;
}

// parse_toc over the files of `archive` only: a link costs its target, not
// the directory's depth, and each file's path is made once.
TableOfContents archive_toc(const Archive& archive, std::string_view text,
                            std::string_view directory) {
  const paths::PathIndex::Dir dir = archive.dir(directory);
  std::unordered_set<std::string_view> seen;
  return toc_of(text, [&](std::string_view target) -> std::optional<std::string> {
    const std::optional<std::string_view> name = archive.resolve(dir, target);
    if (!name || !seen.insert(*name).second) return std::nullopt;
    return std::string(*name);
  });
}

}  // namespace

TableOfContents parse_toc(std::string_view text, std::string_view directory) {
  return toc_of(text, [&](std::string_view target) -> std::optional<std::string> {
    return resolve_path(directory, target);
  });
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == npos) slash = path.size();
    const std::string_view segment = path.substr(i, slash - i);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size());
  for (const std::string_view segment : kept) {
    if (!out.empty()) out += '/';
    out.append(segment);
  }
  return out;
}

std::string resolve_path(std::string_view base, std::string_view href) {
  if (href.starts_with('/') || base.empty()) return normalize_path(href);
  std::string joined;
  joined.reserve(base.size() + 1 + href.size());
  joined.append(base);
  joined += '/';
  joined.append(href);
  return normalize_path(joined);
}

std::string parent_dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string_view image_mime_type(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == npos ? path : path.substr(dot + 1);
  std::string lower(ext);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "png") return "image/png";
  if (lower == "gif") return "image/gif";
  if (lower == "svg") return "image/svg+xml";
  if (lower == "webp") return "image/webp";
  if (lower == "avif") return "image/avif";
  return "image/jpeg";
}

namespace {

// The file name extension of a stored image of that MIME type.
std::string_view image_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/gif") return "gif";
  if (mime == "image/svg+xml") return "svg";
  if (mime == "image/webp") return "webp";
  if (mime == "image/avif") return "avif";
  return "jpg";
}

}  // namespace

Images collect_images(const Archive& archive, const OpfPackage& package, std::string_view opf_dir) {
  Images images;
  const paths::PathIndex::Dir base = archive.dir(opf_dir);
  std::unordered_set<std::string_view> tried;
  for (const std::string& id : package.manifest_order) {
    const ManifestItem& item = package.manifest.at(id);
    if (!item.media_type.starts_with("image/")) continue;
    // An item naming no entry cannot be read; one naming an entry another
    // item named would store it twice.
    const std::optional<std::string_view> path = archive.resolve(base, item.href);
    if (!path || !tried.insert(*path).second) continue;
    auto bytes = read_entry(archive, *path, archive.image_limit());
    if (!bytes) continue;
    const std::string_view mime = image_mime_type(*path);
    std::string resource =
        "res/" + std::to_string(images.resources.size()) + "." + std::string(image_extension(mime));
    images.map.add(*path, resource);
    images.resources.push_back(
        BookResource{std::move(resource), std::move(*bytes), std::string(mime)});
  }
  return images;
}

std::string rewrite_image_refs(std::string html_text, std::string_view chapter_dir,
                               const ResourceMap& images, std::string_view resource_base) {
  // Nothing to rewrite: the chapter goes on as it came, not copied.
  if (images.empty()) return html_text;
  const std::string_view html = html_text;
  std::string out;
  // A short value resolved against a long chapter directory names a long
  // path: past this, references stay as written, so a chapter cannot grow
  // without end. Real chapters grow by a base address per image.
  const std::size_t max_out = kRewriteGrowth * html.size() + kRewriteSlack;
  NextOf double_quote(html, '"');
  NextOf single_quote(html, '\'');
  const paths::PathIndex::Dir dir = images.dir(chapter_dir);
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < html.size()) {
    // (?i)\b(?:src|href|xlink:href)\s*=\s*("([^"]*)"|'([^']*)')
    const char lead = ascii_lower(html[i]);
    const bool may_start = lead == 's' || lead == 'h' || lead == 'x' || html[i] == '\xC5';
    if (!may_start) {
      ++i;
      continue;
    }
    std::size_t name_end = match_at(html, i, "src");
    if (name_end == npos) name_end = match_at(html, i, "href");
    if (name_end == npos) name_end = match_at(html, i, "xlink:href");
    if (name_end == npos || word_before(html, i)) {
      ++i;
      continue;
    }
    const std::size_t eq = skip_space(html, name_end);
    if (eq >= html.size() || html[eq] != '=') {
      ++i;
      continue;
    }
    const std::size_t open = skip_space(html, eq + 1);
    if (open >= html.size() || (html[open] != '"' && html[open] != '\'')) {
      ++i;
      continue;
    }
    const std::size_t close = html[open] == '"' ? double_quote(open + 1) : single_quote(open + 1);
    if (close == npos) {
      ++i;
      continue;
    }
    const std::string_view value = html.substr(open + 1, close - open - 1);
    const std::size_t end = close + 1;
    const bool external = value.empty() || value.starts_with('#') || value.starts_with("http://") ||
                          value.starts_with("https://") || value.starts_with("data:") ||
                          value.starts_with("mailto:");
    if (!external) {
      const std::string* resource = images.find(dir, value.substr(0, value.find('#')));
      // The whole result as it would be with this one rewritten and the rest as written.
      const auto with_this = [&] {
        return out.size() + (i - copied) + (eq - i) + resource_base.size() + resource->size() + 4 +
               (html.size() - end);
      };
      if (resource != nullptr && with_this() <= max_out) {
        if (copied == 0) out.reserve(html.size() + html.size() / 8);
        out.append(html.substr(copied, i - copied));
        out.append(util::utf8::trim(html.substr(i, eq - i)));
        out += "=\"";
        out.append(resource_base);
        out += '/';
        out.append(*resource);
        out += '"';
        copied = end;
      }
    }
    i = end;
  }
  if (copied == 0) return html_text;
  out.append(html.substr(copied));
  return out;
}

Result<std::optional<BookChapter>> read_chapter(const Archive& archive, std::string_view path,
                                                std::size_t number, const TableOfContents& toc,
                                                const ResourceMap& images,
                                                std::string_view resource_base,
                                                std::uint64_t max_html) {
  std::optional<std::string> text = read_text_entry(archive, path);
  if (!text) return std::optional<BookChapter>();
  // The body is cut out in place and each step hands the text on, so that a
  // chapter is held once (twice while it is sanitised), however large.
  if (const std::optional<std::string_view> body = find_body(*text)) {
    const std::size_t begin = static_cast<std::size_t>(body->data() - text->data());
    text->resize(begin + body->size());
    text->erase(0, begin);
  }
  std::string markup = rewrite_image_refs(links::mark_anchors(std::move(*text)), parent_dir(path),
                                          images, resource_base);
  BookChapter chapter;
  std::optional<std::string> html = feed::sanitize::sanitize_html_within(
      markup, std::nullopt, static_cast<std::size_t>(std::min(max_html, kMaxChapterBytes)));
  if (!html) return chapter_too_large();
  chapter.html = std::move(*html);
  markup = std::string();
  chapter.text = html_to_text(chapter.html);
  if (util::utf8::count_scalars(util::utf8::first_scalars(chapter.text, kMinChapterChars)) <
      kMinChapterChars)
    return std::optional<BookChapter>();
  if (const auto it = toc.find(std::string(path)); it != toc.end()) {
    chapter.title = it->second;
  } else if (const auto heading = find_heading(chapter.html)) {
    chapter.title = html_to_text(*heading);
  }
  if (chapter.title.empty()) chapter.title = "第 " + std::to_string(number) + " 节";
  return std::optional<BookChapter>(std::move(chapter));
}

namespace {

// Links between chapter files point at the chapters once all are known; a
// file the spine names twice is the chapter it first became.
void link_chapters(std::vector<BookChapter>& chapters, const std::vector<std::string>& paths) {
  links::ChapterIndex index;
  for (std::size_t i = 0; i < paths.size(); ++i) index.add(paths[i], i);
  for (std::size_t i = 0; i < chapters.size(); ++i)
    chapters[i].html =
        links::rewrite_chapter_links(chapters[i].html, parent_dir(paths[i]), i, index);
}

}  // namespace

Result<ParsedBook> read_epub(std::span<const std::uint8_t> bytes, std::string_view resource_base) {
  auto opened = Archive::open(bytes);
  if (!opened.ok()) return Error::ebook(fail("不是有效的 zip 包"));
  const Archive& archive = *opened;
  const auto too_large = [&archive] {
    return Error::ebook(
        fail("解压后超过 " + std::to_string(archive.expanded_limit() >> 20) + "MB 上限"));
  };

  const std::optional<std::string> container = read_text_entry(archive, "META-INF/container.xml");
  if (!container) {
    if (archive.over_budget()) return too_large();
    return Error::ebook(fail("缺少 META-INF/container.xml"));
  }
  const std::optional<std::string> opf_path = find_full_path(*container);
  if (!opf_path) return Error::ebook(fail("container.xml 里没有 rootfile"));
  const std::string opf_dir = parent_dir(*opf_path);
  const std::optional<std::string> opf_text = read_text_entry(archive, *opf_path);
  if (!opf_text) {
    if (archive.over_budget()) return too_large();
    return Error::ebook(fail("OPF 读取失败"));
  }
  const OpfPackage package = parse_opf(*opf_text, max_package_items(archive));
  if (package.spine.empty()) return Error::ebook(fail("OPF 里没有 spine 阅读顺序"));

  ParsedBook book;
  book.title = package.title;
  book.author = package.author;
  Images images = collect_images(archive, package, opf_dir);
  book.resources = std::move(images.resources);

  TableOfContents toc;
  for (const auto* href : {&package.nav_href, &package.ncx_href}) {
    if (!toc.empty() || !*href) continue;
    const std::string path = resolve_path(opf_dir, **href);
    if (const auto text = read_text_entry(archive, path))
      toc = archive_toc(archive, *text, parent_dir(path));
  }

  std::optional<std::string> cover_href = package.cover_image_href;
  if (!cover_href && package.cover_id) {
    if (const auto it = package.manifest.find(*package.cover_id); it != package.manifest.end())
      cover_href = it->second.href;
  }
  const paths::PathIndex::Dir opf_base = archive.dir(opf_dir);
  if (cover_href) {
    const std::optional<std::string_view> cover_path = archive.resolve(opf_base, *cover_href);
    auto cover_bytes =
        cover_path ? read_entry(archive, *cover_path, archive.image_limit()) : std::nullopt;
    if (cover_bytes) {
      BookCover cover{std::move(*cover_bytes), "image/jpeg"};
      for (const std::string& id : package.manifest_order) {
        const ManifestItem& item = package.manifest.at(id);
        const std::optional<std::string_view> path = archive.resolve(opf_base, item.href);
        if (path && path->data() == cover_path->data()) {
          cover.media_type = item.media_type;
          break;
        }
      }
      book.cover = std::move(cover);
    }
  }

  std::vector<std::string> chapter_paths;
  // Past either limit the import refuses the book, so reading stops there.
  const std::uint64_t kept_cap = kept_limit(bytes.size());
  std::uint64_t kept = 0;
  for (const BookResource& resource : book.resources) kept += kept_bytes(resource);
  std::unordered_set<std::string_view> read_paths;
  for (const std::string& idref : package.spine) {
    if (book.chapters.size() > kMaxChapters || kept > kept_cap) break;
    const auto it = package.manifest.find(idref);
    if (it == package.manifest.end() || it->second.media_type.find("html") == npos) continue;
    // Each item costs its href, however deep the package document lies; an
    // item naming no entry could not be read.
    const std::optional<std::string_view> path = archive.resolve(opf_base, it->second.href);
    // A chapter named again (under other ids or spellings) is the same chapter.
    if (!path || !read_paths.insert(*path).second) continue;
    // The sanitiser stops once the chapter's HTML alone would pass what the
    // book may keep: markup that grows as it is cleaned is refused at that
    // size, not after it has been written whole.
    const std::uint64_t left = kept_cap - kept;
    auto read = read_chapter(archive, *path, book.chapters.size() + 1, toc, images.map,
                             resource_base, left);
    if (!read.ok()) return left < kMaxChapterBytes ? content_too_large(bytes.size()) : read.error();
    std::optional<BookChapter>& chapter = *read;
    if (chapter) {
      kept += kept_bytes(*chapter);
      book.chapters.push_back(std::move(*chapter));
      chapter_paths.emplace_back(*path);
    }
    if (archive.over_budget()) break;
  }
  if (archive.over_budget()) return too_large();
  // A book past the bound before its first chapter is the import's to refuse.
  if (book.chapters.empty() && kept <= kept_cap) return Error::ebook(fail("spine 里没有可读章节"));
  link_chapters(book.chapters, chapter_paths);
  return book;
}

}  // namespace ebook::epub
