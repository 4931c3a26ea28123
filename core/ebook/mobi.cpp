#include "core/ebook/mobi.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/ebook/txt.h"
#include "core/feed/clean.h"
#include "core/feed/sanitize.h"
#include "core/util/regex.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace ebook::mobi {
namespace {

constexpr std::string_view kCorrupt = "MOBI 文件结构不完整或已损坏";
constexpr std::string_view kHuffCdic = "该 MOBI 使用 HUFF/CDIC 压缩，暂不支持";
constexpr std::string_view kDrm = "该电子书带 DRM 保护，无法导入";

constexpr std::size_t kRecordListAt = 78;
constexpr std::uint16_t kNoCompression = 1;
constexpr std::uint16_t kPalmDoc = 2;
constexpr std::uint16_t kHuffCdicCompression = 17480;
constexpr std::size_t kTextSlack = 4096;
// PalmDOC turns two bytes into at most ten: no text can be longer than this
// many times its records, whatever length the header claims.
constexpr std::uint64_t kMaxExpansion = 5;

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

std::string_view chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct ImageKind {
  std::string_view ext;
  std::string_view media_type;
};

std::optional<ImageKind> image_kind(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  const std::string_view head = chars(data.first(std::min<std::size_t>(data.size(), 4)));
  if (head.starts_with("\xFF\xD8")) return ImageKind{"jpg", "image/jpeg"};
  if (head.size() == 4 && head == "\x89PNG") return ImageKind{"png", "image/png"};
  if (head.size() == 4 && head == "GIF8") return ImageKind{"gif", "image/gif"};
  if (head.starts_with("BM")) return ImageKind{"bmp", "image/bmp"};
  return std::nullopt;
}

// The record number in a recindex value; anything that does not fit in 64
// bits, or digits other than 0-9, names record 0, which is never an image.
std::uint64_t record_number(std::string_view digits) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

bool is_img_start(std::string_view text, std::size_t at) {
  return text.size() - at >= 4 && text[at] == '<' &&
         util::ascii_iequals(text.substr(at + 1, 3), "img");
}

// The bytes that a writer appended to a text record after compressing it,
// as the MOBI header's extra-data flags declare them: one entry per flag
// above bit 0, each ending in its own size (7 bits a byte, read backwards
// from the last byte whose top bit is set), then for bit 0 the (b & 3) + 1
// bytes of a character cut at the record's end.
std::size_t trailing_size(std::span<const std::uint8_t> data, std::uint16_t flags) {
  std::size_t size = data.size();
  for (unsigned bits = flags >> 1; bits != 0; bits >>= 1) {
    if (!(bits & 1)) continue;
    std::size_t entry = 0;
    for (std::size_t k = size >= 4 ? size - 4 : 0; k < size; ++k) {
      if (data[k] & 0x80) entry = 0;
      entry = entry << 7 | (data[k] & 0x7F);
    }
    size -= std::min(entry, size);
  }
  if ((flags & 1) && size > 0) size -= std::min<std::size_t>((data[size - 1] & 3) + 1, size);
  return data.size() - size;
}

// Only what a real book needs to show right: calibre names its cover here, not
// at the first image record, and may leave the full name empty. The author
// stays empty, as for every MOBI book.
struct Exth {
  std::optional<std::uint32_t> cover;  // 201, from the first image record
  std::string updated_title;           // 503
};

// The EXTH block after the MOBI header, when the header says it has one; any
// record that would pass the end of record 0 ends the reading.
Exth read_exth(std::span<const std::uint8_t> r0, std::string_view encoding) {
  Exth exth;
  if (r0.size() < 0x84 || !(u32_at(r0, 0x80) & 0x40)) return exth;
  const std::uint64_t at = 16 + std::uint64_t{u32_at(r0, 20)};
  if (at + 12 > r0.size() || chars(r0.subspan(at, 4)) != "EXTH") return exth;
  const std::uint32_t count = u32_at(r0, at + 8);
  std::uint64_t pos = at + 12;
  for (std::uint32_t i = 0; i < count && pos + 8 <= r0.size(); ++i) {
    const std::uint32_t type = u32_at(r0, pos);
    const std::uint64_t length = u32_at(r0, pos + 4);
    if (length < 8 || pos + length > r0.size()) break;
    const auto data = r0.subspan(pos + 8, length - 8);
    if (type == 201 && data.size() == 4) {
      exth.cover = u32_at(data, 0);
    } else if (type == 503) {
      exth.updated_title = std::string(util::utf8::trim(decode_text(data, encoding)));
    }
    pos += length;
  }
  return exth;
}

// What palmdoc_decompress of `data` would produce, in bytes, found without
// producing it: pairs are skipped by the same rule, which needs only the
// length so far.
std::uint64_t palmdoc_size(std::span<const std::uint8_t> data) {
  std::uint64_t out = 0;
  const std::size_t size = data.size();
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t b = data[i++];
    if (b == 0 || (b >= 0x09 && b <= 0x7F)) {
      ++out;
    } else if (b <= 0x08) {
      const std::size_t take = std::min<std::size_t>(b, size - i);
      out += take;
      i += take;
    } else if (b <= 0xBF) {
      if (i >= size) break;
      const unsigned pair = static_cast<unsigned>(b) << 8 | data[i++];
      const std::size_t distance = (pair >> 3) & 0x7FF;
      if (distance == 0 || distance > out) continue;
      out += (pair & 7) + 3;
    } else {
      out += 2;
    }
  }
  return out;
}

}  // namespace

bool is_palm_book(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 68) return false;
  const std::string_view kind = chars(bytes.subspan(60, 8));
  return kind == "BOOKMOBI" || kind == "BOOKTEXt" || kind == "TEXtREAd";
}

std::optional<RecordTable> record_table(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kRecordListAt) return std::nullopt;
  const std::size_t n = u16_at(bytes, 76);
  if (n == 0) return std::nullopt;
  RecordTable table{bytes, {}};
  table.offsets.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = kRecordListAt + 8 * i;
    if (at + 4 > bytes.size()) return std::nullopt;
    table.offsets.push_back(u32_at(bytes, at));
  }
  table.offsets.push_back(bytes.size());
  return table;
}

std::optional<std::span<const std::uint8_t>> record(const RecordTable& table, std::size_t n) {
  if (n >= table.count()) return std::nullopt;
  const std::uint64_t start = table.offsets[n];
  const std::uint64_t end = table.offsets[n + 1];
  if (start >= end || end > table.file.size()) return std::nullopt;
  return table.file.subspan(start, end - start);
}

std::vector<std::uint8_t> palmdoc_decompress(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * 2);
  const std::size_t size = data.size();
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t b = data[i++];
    if (b == 0 || (b >= 0x09 && b <= 0x7F)) {
      out.push_back(b);
    } else if (b <= 0x08) {
      const std::size_t take = std::min<std::size_t>(b, size - i);
      out.insert(out.end(), data.begin() + i, data.begin() + i + take);
      i += take;
    } else if (b <= 0xBF) {
      if (i >= size) break;
      const unsigned pair = static_cast<unsigned>(b) << 8 | data[i++];
      const std::size_t distance = (pair >> 3) & 0x7FF;
      const std::size_t length = (pair & 7) + 3;
      if (distance == 0 || distance > out.size()) continue;
      // One byte at a time: the copy may read what it has just written.
      std::size_t from = out.size() - distance;
      for (std::size_t k = 0; k < length; ++k) out.push_back(out[from++]);
    } else {
      out.push_back(' ');
      out.push_back(b ^ 0x80);
    }
  }
  return out;
}

std::string decode_text(std::span<const std::uint8_t> bytes, std::string_view encoding) {
  return feed::clean::decode_to_utf8(chars(bytes), "text/html; charset=" + std::string(encoding));
}

std::string extract_images(std::string text_in, const RecordTable& table,
                           std::vector<BookResource>& resources,
                           std::map<std::uint64_t, std::string>& names,
                           std::string_view resource_base, std::uint64_t first_image) {
  const std::string_view text = text_in;
  static const util::regex::Regex kImage(
      R"re((?is)<img\b[^>]*?\brecindex\s*=\s*"?0*(\d+)"?[^>]*>)re");
  // Calls `take(begin, end, n)` for each match, left to right: the text from
  // `begin` to `end` names record n.
  const auto for_each_match = [&](const auto& take) {
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
      if (!is_img_start(text, at)) {
        ++at;
        continue;
      }
      // No part of a match but its last character is a ">", so a match that
      // starts at or after this tag ends at the first ">" after it: the
      // pattern needs to see only that window, once.
      const std::size_t close = text.find('>', at);
      if (close == std::string_view::npos) break;
      const std::string_view window = text.substr(at, close + 1 - at);
      if (const auto match = kImage.find(window)) {
        std::uint64_t n = record_number(match->group(1));
        // Writers count from 1 at the first image record when the header
        // names one; a 0 there would name the record before it.
        if (first_image != 0) {
          n = n == 0                                                        ? first_image - 1
              : n > std::numeric_limits<std::uint64_t>::max() - first_image ? 0
                                                                            : first_image + n - 1;
        }
        take(at + match->begin(), close + 1, n);
      }
      at = close + 1;
    }
  };
  const auto tag_size = [&](const std::string& name) {
    return std::string_view("<img src=\"/\" />").size() + resource_base.size() + name.size();
  };
  // Each record ends where the next begins, so records whose offsets fall
  // back can each span most of the file: images past the file's own size
  // are left out.
  std::uint64_t stored = 0;
  for (const BookResource& resource : resources) stored += resource.bytes.size();
  // The first pass names the images and sizes the result, so that the text
  // is copied once into a buffer that never grows.
  bool matched = false;
  std::size_t size = text.size();
  for_each_match([&](std::size_t begin, std::size_t end, std::uint64_t n) {
    matched = true;
    size -= end - begin;
    auto named = names.find(n);
    if (named == names.end()) {
      const auto data = n < table.count() ? record(table, n) : std::nullopt;
      const auto kind = data ? image_kind(*data) : std::nullopt;
      if (!kind || data->size() > table.file.size() - std::min(stored, table.file.size())) return;
      stored += data->size();
      std::string name = "img_" + std::to_string(n) + "." + std::string(kind->ext);
      resources.push_back({name, {data->begin(), data->end()}, std::string(kind->media_type)});
      named = names.emplace(n, std::move(name)).first;
    }
    size += tag_size(named->second);
  });
  // A text without image tags goes on as it came, not copied.
  if (!matched) return text_in;
  std::string out;
  out.reserve(size);
  std::size_t copied = 0;
  for_each_match([&](std::size_t begin, std::size_t end, std::uint64_t n) {
    out.append(text, copied, begin - copied);
    copied = end;
    const auto named = names.find(n);
    if (named == names.end()) return;
    out.append("<img src=\"")
        .append(resource_base)
        .append("/")
        .append(named->second)
        .append("\" />");
  });
  out.append(text, copied);
  return out;
}

namespace {

// The first answer at or after `from` of a search that runs forwards,
// remembering where none is left and the last answer with where its search
// began, so that many tags without what ends them cost one search in all,
// not one each. `find(from, until)` looks in [from, until) only.
template <class Find>
class ForwardSearch {
 public:
  explicit ForwardSearch(Find find) : find_(std::move(find)) {}
  std::size_t operator()(std::size_t from) {
    if (from >= none_from_) return std::string::npos;
    if (found_ != std::string::npos && from >= asked_ && from <= found_) return found_;
    const std::size_t found = find_(from, none_from_);
    if (found == std::string::npos) {
      none_from_ = from;
    } else {
      asked_ = from;
      found_ = found;
    }
    return found;
  }

 private:
  Find find_;
  std::size_t none_from_ = std::string::npos;
  std::size_t asked_ = 0;
  std::size_t found_ = std::string::npos;
};

}  // namespace

void strip_document(std::string& text) {
  const auto lower_at = [&](std::size_t at, std::string_view name) {
    return text.size() - at > name.size() &&
           util::ascii_iequals(std::string_view(text).substr(at, name.size()), name) &&
           std::string_view(">/ \t\n\r\f").find(text[at + name.size()]) != std::string_view::npos;
  };
  // Only text before the tag being read is moved, so what lies after it
  // stays as the searches found it.
  ForwardSearch tag_end([&](std::size_t from, std::size_t until) {
    return std::string_view(text).substr(0, until).find('>', from);
  });
  ForwardSearch head_close([&](std::size_t from, std::size_t until) {
    // A "</" that starts before `until` may end after it.
    const std::string_view head =
        std::string_view(text).substr(0, until == std::string::npos ? until : until + 1);
    std::size_t close = head.find("</", from);
    while (close != std::string::npos && !lower_at(close + 2, "head"))
      close = head.find("</", close + 2);
    return close;
  });
  // Where the tag at `at` and what it drops end, or npos to keep it.
  const auto dropped_end = [&](std::size_t at) -> std::size_t {
    const bool end_tag = at + 1 < text.size() && text[at + 1] == '/';
    const std::size_t name_at = at + 1 + end_tag;
    for (const std::string_view name : {"mbp:pagebreak", "html", "body"})
      if (lower_at(name_at, name)) return tag_end(name_at);
    if (!lower_at(name_at, "head")) return std::string::npos;
    if (end_tag) return tag_end(name_at);
    // The head holds the title, styles and the guide, none of which is shown.
    if (const std::size_t close = head_close(name_at); close != std::string::npos)
      return tag_end(close);
    return tag_end(name_at);
  };
  std::size_t write = 0;
  std::size_t read = 0;
  for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    const std::size_t end = dropped_end(at);
    if (end == std::string::npos) continue;
    std::memmove(text.data() + write, text.data() + read, at - read);
    write += at - read;
    read = end + 1;
    at = end;
  }
  if (read == 0) return;
  const std::size_t rest = text.size() - read;
  std::memmove(text.data() + write, text.data() + read, rest);
  text.resize(write + rest);
}

Result<ParsedBook> read_mobi(std::span<const std::uint8_t> bytes, std::string_view resource_base) {
  const auto table = record_table(bytes);
  if (!table) return Error::ebook(std::string(kCorrupt));
  const auto header = record(*table, 0);
  if (!header || header->size() < 2) return Error::ebook(std::string(kCorrupt));
  const std::span<const std::uint8_t> r0 = *header;
  const std::size_t s = r0.size();
  const std::uint16_t compression = u16_at(r0, 0);
  if (compression == kHuffCdicCompression) return Error::ebook(std::string(kHuffCdic));
  if (compression != kNoCompression && compression != kPalmDoc)
    return Error::ebook(std::string(kCorrupt));
  if (s < 10) return Error::ebook(std::string(kCorrupt));
  // In a PalmDOC text (no MOBI header) these bytes hold the reading position.
  const bool palmdoc = chars(bytes.subspan(60, 8)) == "TEXtREAd";
  if (!palmdoc && s >= 14 && u16_at(r0, 12) != 0) return Error::ebook(std::string(kDrm));
  const std::uint64_t text_length = u32_at(r0, 4);
  const std::size_t text_records = u16_at(r0, 8);

  const bool has_mobi_header = s >= 32 && chars(r0.subspan(16, 4)) == "MOBI";
  std::string_view encoding = "UTF-8";
  if (has_mobi_header) {
    const std::uint32_t code_page = u32_at(r0, 28);
    if (code_page == 936) encoding = "GBK";
    if (code_page == 1252) encoding = "windows-1252";
  }

  // Writers that declare their trailing bytes (a MOBI header of 0xE4 bytes
  // or more) have them removed exactly, before decompression; older headers
  // get the rough rule on the decompressed text.
  const std::uint64_t header_length = has_mobi_header ? u32_at(r0, 20) : 0;
  const bool exact_trailing = header_length >= 0xE4 && s >= 0xF4;
  const std::uint16_t extra_flags = exact_trailing ? u16_at(r0, 0xF2) : 0;

  ParsedBook book;
  const Exth exth = has_mobi_header ? read_exth(r0, encoding) : Exth{};
  if (s >= 92) {
    const std::uint64_t offset = u32_at(r0, 84);
    const std::uint64_t length = u32_at(r0, 88);
    if (offset + length <= s) {
      const std::string name = decode_text(r0.subspan(offset, length), encoding);
      book.title = std::string(util::utf8::trim(name));
    }
  }
  if (book.title.empty()) book.title = exth.updated_title;
  const std::uint64_t first_image = s >= 112 ? u32_at(r0, 108) : 0;

  std::uint64_t packed = 0;
  for (std::size_t j = 1; j <= text_records && j < table->count(); ++j) {
    if (auto data = record(*table, j)) packed += data->size();
  }
  const std::uint64_t limit = text_length + kTextSlack;
  // Each text record as the text takes it: `scratch` holds a decompressed one.
  std::vector<std::uint8_t> scratch;
  const auto text_part = [&](std::size_t j) -> std::optional<std::span<const std::uint8_t>> {
    auto data = record(*table, j);
    if (!data) return std::nullopt;
    if (exact_trailing) *data = data->first(data->size() - trailing_size(*data, extra_flags));
    std::span<const std::uint8_t> part = *data;
    if (compression == kPalmDoc) {
      scratch = palmdoc_decompress(*data);
      part = scratch;
    }
    if (!exact_trailing && !palmdoc && j < text_records && !part.empty())
      part = part.first(part.size() - std::min<std::size_t>(part.back() & 3, part.size()));
    return part;
  };
  // A header may claim any length: where the records could hold more than
  // one chapter may keep, they are measured before any is kept, so that a
  // refused book never holds its text.
  const std::uint64_t expansion = compression == kPalmDoc ? kMaxExpansion : 1;
  if (std::min(text_length, packed * expansion) > kMaxChapterBytes) {
    // At least what the records give: the rough trailing rule drops up to 3
    // bytes of a record, and the final check after decoding sees the rest.
    std::uint64_t size = 0;
    for (std::size_t j = 1; j <= text_records && j < table->count() && size < limit; ++j) {
      auto data = record(*table, j);
      if (!data) break;
      if (exact_trailing) *data = data->first(data->size() - trailing_size(*data, extra_flags));
      const std::uint64_t part = compression == kPalmDoc ? palmdoc_size(*data) : data->size();
      size += part - std::min<std::uint64_t>(part, 3);
      if (size > kMaxChapterBytes) return chapter_too_large();
    }
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min({limit, packed * expansion, kMaxChapterBytes})));
  for (std::size_t j = 1; j <= text_records && j < table->count(); ++j) {
    const auto part = text_part(j);
    if (!part) break;
    text.append(reinterpret_cast<const char*>(part->data()), part->size());
    if (text.size() >= limit) break;
  }
  scratch = {};
  if (text.size() > text_length) text.resize(static_cast<std::size_t>(text_length));

  // One copy of the text at a time: each step frees the one before it.
  std::string html;
  if (palmdoc) {
    // A PalmDOC text names no encoding: found as for a plain-text book (GBK
    // and Big5 novels are common among them, Latin-1 in older ones).
    const std::string decoded =
        txt::decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    text = std::string();
    const auto lines = txt::split_lines(decoded);
    html = txt::render_lines(lines).first;
  } else {
    const bool as_is = encoding == "UTF-8" && !text.starts_with("\xEF\xBB\xBF") &&
                       !text.starts_with("\xFF\xFE") && !text.starts_with("\xFE\xFF") &&
                       util::utf8::is_valid(text);
    if (!as_is) {
      text = decode_text(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         encoding);
    }
    strip_document(text);
    std::map<std::uint64_t, std::string> names;
    html =
        extract_images(std::move(text), *table, book.resources, names, resource_base, first_image);
  }

  // The cover record the EXTH names, counted from the first image, else the
  // first image itself.
  auto cover_at = [&](std::uint64_t n) -> bool {
    if (n == 0 || n >= table->count()) return false;
    const auto data = record(*table, n);
    const auto kind = data ? image_kind(*data) : std::nullopt;
    if (!kind) return false;
    book.cover = BookCover{{data->begin(), data->end()}, std::string(kind->media_type)};
    return true;
  };
  if (first_image != 0 && !(exth.cover && cover_at(first_image + *exth.cover)))
    cover_at(first_image);

  // The whole book is one chapter: past what one may keep it is refused
  // before the sanitiser takes a multiple of it, and the sanitiser stops
  // once its output alone passes what the book may keep.
  if (html.size() > kMaxChapterBytes) return chapter_too_large();
  std::uint64_t kept = 0;
  for (const BookResource& resource : book.resources) kept += kept_bytes(resource);
  const std::uint64_t kept_cap = kept_limit(bytes.size());
  if (kept > kept_cap) return content_too_large(bytes.size());
  const std::uint64_t left = kept_cap - kept;
  std::optional<std::string> sanitized = feed::sanitize::sanitize_html_within(
      html, std::nullopt, static_cast<std::size_t>(std::min(left, kMaxChapterBytes)));
  if (!sanitized)
    return left < kMaxChapterBytes ? content_too_large(bytes.size()) : chapter_too_large();
  html = std::string();
  BookChapter chapter;
  chapter.html = std::move(*sanitized);
  chapter.text = html_to_text(chapter.html);
  book.chapters.push_back(std::move(chapter));
  return book;
}

}  // namespace ebook::mobi
