/*
 * Holds the helpers for e-books: identity, size accounting, text conversion and the files kept per
 * book. content_hash names a book, feed_url puts that name into an address, and book_hash takes it
 * out again for remove_book_files and store_cover, which use it as the directory name. The
 * kept_bytes overloads add up what a book costs, in the same unit as kept_limit. No state is kept
 * between calls, and only the last two functions touch the disk.
 */
#include "core/ebook/ebook.h"

#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include "core/ebook/cover.h"
#include "core/util/atomic_file.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace ebook {

std::string_view format_name(EbookFormat format) {
  switch (format) {
    case EbookFormat::Epub:
      return "epub";
    case EbookFormat::Mobi:
      return "mobi";
    case EbookFormat::Pdf:
      return "pdf";
    case EbookFormat::Txt:
      return "txt";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new format is not handled.
  return "txt";
}

// SHA-256 gives 32 bytes, so the text has 64 hex digits. Equal bytes give equal names, whatever
// the file was called.
std::string content_hash(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return util::to_hex(std::span<const std::uint8_t>(digest, size));
}

Error chapter_too_large() {
  return Error::ebook("单个章节超过 " + std::to_string(kMaxChapterBytes >> 20) + "MB 上限");
}

// Grows linearly with the file, and the slack leaves even a tiny file some room.
std::uint64_t kept_limit(std::uint64_t file_bytes) {
  return kKeptBytesSlack + kKeptBytesPerFileByte * file_bytes;
}

Error content_too_large(std::uint64_t file_bytes) {
  // The shift by 20 divides by 1,048,576 and rounds down, so a limit of 10.9 MB is reported as 10.
  return Error::ebook("解析出的内容超过 " + std::to_string(kept_limit(file_bytes) >> 20) +
                      "MB 上限");
}

// Title and text count once for themselves and again for the index, html only once. If the index
// factor were 2, a 10-byte title, 90 bytes of text and 300 of html would cost 100 * 3 + 300 = 600.
std::uint64_t kept_bytes(const BookChapter& chapter) {
  return (chapter.title.size() + chapter.text.size()) * (1 + kIndexBytesPerTextByte) +
         chapter.html.size();
}

// The fixed share per file makes many tiny resources count: even an empty one costs
// kFileBlockBytes.
std::uint64_t kept_bytes(const BookResource& resource) {
  return resource.bytes.size() + kFileBlockBytes;
}

std::uint64_t kept_bytes(const ParsedBook& book) {
  std::uint64_t total = 0;
  for (const BookChapter& chapter : book.chapters) total += kept_bytes(chapter);
  for (const BookResource& resource : book.resources) total += kept_bytes(resource);
  return total;
}

std::string feed_url(EbookFormat format, std::string_view hash) {
  return "ebook://" + std::string(format_name(format)) + "/" + std::string(hash);
}

std::string resource_base(std::string_view scheme_origin, std::string_view hash) {
  while (scheme_origin.ends_with('/')) scheme_origin.remove_suffix(1);
  return std::string(scheme_origin) + "/" + std::string(hash);
}

// Copies whole runs between special characters; plain marks the start of the run not yet copied.
// For a<b, the hit at index 1 appends "a" and the entity, plain becomes 2, and the last append
// adds "b". Single quotes stay as they are, so in an attribute the result needs double quotes
// around it. The text must not be a view into out, which may reallocate.
void append_escaped_html(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      default:
        continue;
    }
    out.append(text, plain, i - plain).append(entity);
    plain = i + 1;
  }
  out.append(text, plain);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_escaped_html(out, text);
  return out;
}

namespace {

// Bytes that may begin a White_Space character: ASCII tab to carriage return
// and space, and the lead bytes of U+0085, U+00A0, U+1680, U+2000..U+205F and
// U+3000. Everything else belongs to a character that is no white space.
bool may_start_white_space(unsigned char b) {
  return (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  // A scan, not a pattern: "<[^>]+>" over a multi-megabyte chapter is linear
  // here and needs no match limit. A "<" with no ">" after it stays as text.
  std::string spaced;
  spaced.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      spaced.append(html.substr(i));
      break;
    }
    spaced.append(html.substr(i, lt - i));
    i = lt;
    // At least one character must stand between the brackets, so "<>" is kept as text, as is a "<"
    // at the very end.
    if (i + 1 < html.size() && html[i + 1] != '>') {
      const std::size_t close = html.find('>', i + 1);
      if (close == std::string_view::npos) {  // no tag can close after here
        spaced.append(html.substr(i));
        break;
      }
      // The space keeps words of adjacent blocks apart, and the collapse below merges any extra
      // ones. It also splits a word that has a tag inside it.
      spaced += ' ';
      i = close + 1;
      continue;
    }
    spaced += html[i++];
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""},
      {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "},
  };
  // Each entity over the whole text in turn, as "&amp;lt;" must become "<".
  for (const auto& [from, to] : kEntities) {
    if (spaced.find(from) == std::string::npos) continue;
    std::string next;
    next.reserve(spaced.size());
    // The search resumes after each hit, so a replacement is not matched again by the same entity:
    // "&amp;amp;" ends as "&amp;".
    std::size_t at = 0;
    for (std::size_t hit; (hit = spaced.find(from, at)) != std::string::npos;
         at = hit + from.size())
      next.append(spaced, at, hit - at).append(to);
    next.append(spaced, at);
    spaced = std::move(next);
  }
  // Collapse runs of Unicode white space; the trim falls out of it. Runs of
  // bytes that cannot start white space are copied whole.
  std::string out;
  out.reserve(spaced.size());
  // A space is owed only once some text is out, and is written only when more text follows. That
  // drops leading and trailing white space without a separate trim.
  bool pending_space = false;
  const std::string_view view(spaced);
  std::size_t pos = 0;
  while (pos < view.size()) {
    const std::size_t start = pos;
    // The lead byte is only a hint. The sign © begins with 0xC2, so it is decoded, found not to be
    // white space and copied; decode has to move pos past the character either way.
    if (!may_start_white_space(static_cast<unsigned char>(view[pos]))) {
      while (pos < view.size() && !may_start_white_space(static_cast<unsigned char>(view[pos])))
        ++pos;
    } else if (util::utf8::is_white_space(util::utf8::decode(view, pos))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(view.substr(start, pos - start));
  }
  return out;
}

// Judges the text alone, treating both slashes as separators on every platform. A leading,
// trailing or doubled slash yields an empty part, and one bad part rejects the whole path.
std::optional<std::filesystem::path> safe_relative_path(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::filesystem::path out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
    const std::string_view part = text.substr(start, end - start);
    // The explicit length 2 keeps the NUL in the search set; without it the literal would end at
    // the colon.
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos)
      return std::nullopt;
    out /= std::filesystem::path(std::string(part));
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

namespace {

constexpr std::string_view kPrefix = "ebook://";

bool is_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The segments after "ebook://{format}/": the hash and whatever follows it.
std::optional<std::string_view> after_format(std::string_view feed_url) {
  if (!feed_url.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = feed_url.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return rest.substr(slash + 1);
}

}  // namespace

std::optional<std::string_view> book_hash(std::string_view feed_url) {
  auto rest = after_format(feed_url);
  if (!rest) return std::nullopt;
  const std::string_view hash = rest->substr(0, rest->find('/'));
  if (!is_hex(hash)) return std::nullopt;
  return hash;
}

void remove_book_files(const std::filesystem::path& ebooks_dir, std::string_view feed_url) {
  // The hash is hex digits only, so the path cannot leave the ebooks directory.
  const auto hash = book_hash(feed_url);
  // This return matters: an empty name would make the path below the ebooks directory itself, and
  // remove_all would delete every book. is_hex refuses empty text for book_hash.
  if (!hash) return;
  std::error_code ignored;
  std::filesystem::remove_all(ebooks_dir / std::string(*hash), ignored);
}

// Checks the address and decodes the image before touching the disk, so a picture that cannot be
// decoded leaves an existing cover as it was. On success it returns the icon as a data URL.
Result<std::string> store_cover(const std::filesystem::path& ebooks_dir, std::string_view feed_url,
                                std::span<const std::uint8_t> image_bytes) {
  const auto hash = book_hash(feed_url);
  if (!hash) return Error::ebook("不是电子书源");
  auto made = cover::cover_and_icon(image_bytes);
  if (!made) return Error::ebook("图片解码失败");

  const std::filesystem::path dir = ebooks_dir / std::string(*hash);
  std::error_code ec;
  // An existing directory is no error here, so replacing a cover takes the same path as storing
  // the first.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::io(dir.string() + ": " + ec.message());
  TRY(util::atomic_file::write(dir / "cover.jpg", made->jpeg));
  if (!made->icon) return Error::ebook("图片解码失败");
  return std::move(*made->icon);
}

}  // namespace ebook
