// The EPUB reader: container, package document, spine, table of contents,
// cover, images and sanitised chapters. The ZIP work is core/zip's reader;
// the patterns of this module are plain scans, linear in the text, so that
// no chapter or table of contents can make them backtrack. Pure functions on
// data owned by one read; any thread, one read per Archive.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ebook/ebook.h"
#include "core/ebook/paths.h"
#include "core/error/error.h"
#include "core/zip/reader.h"

namespace ebook::epub {

// One manifest item as written (href not yet resolved).
struct ManifestItem {
  std::string href;
  std::string media_type;  // empty when absent
  std::string properties;  // empty when absent
};

// What the package document names; "last" fields take the latest match.
struct OpfPackage {
  std::string title;               // first non-blank title element
  std::string author;              // first non-blank creator element
  std::vector<std::string> spine;  // idrefs in order, each at its first place only
  std::optional<std::string> cover_id;
  std::optional<std::string> cover_image_href;
  std::optional<std::string> nav_href;
  std::optional<std::string> ncx_href;
  std::unordered_map<std::string, ManifestItem> manifest;  // by id; a later id replaces
  std::vector<std::string> manifest_order;                 // ids as first seen
};

// Archive path (no fragment) to chapter title; the first title stays.
using TableOfContents = std::unordered_map<std::string, std::string>;
// Archive path of a stored image to its resource path, found relative to a
// chapter's directory at a cost that grows with the reference only.
class ResourceMap {
 public:
  ResourceMap() = default;
  ResourceMap(std::initializer_list<std::pair<std::string, std::string>> entries);
  // A path added again keeps its first resource.
  void add(std::string_view archive_path, std::string resource_path);
  // The directory references are resolved against, walked once.
  paths::PathIndex::Dir dir(std::string_view directory) const { return index_.dir(directory); }
  // The resource that resolve_path(directory, href) names, or null.
  const std::string* find(const paths::PathIndex::Dir& dir, std::string_view href) const;
  bool empty() const { return resources_.empty(); }

 private:
  paths::PathIndex index_;
  std::vector<std::string> resources_;
};

// The open book: the ZIP reader and the bytes read out of it so far.
class Archive {
 public:
  // No entry is read past this; a larger one counts as unreadable.
  static constexpr std::uint64_t kMaxEntryBytes = 256ull << 20;
  // All reads of one book together, so that entries overlapping in the
  // archive, or deflate bombs, cannot multiply a small file without end:
  // the slack plus a multiple of the file's size, never more than the cap.
  static constexpr std::uint64_t kMaxExpandedBytes = 1ull << 30;
  static constexpr std::uint64_t kExpandedSlack = 16ull << 20;
  static constexpr std::uint64_t kExpandedPerFileByte = 32;
  // An image may hold the whole file and this much more; a larger one is a
  // bomb (images barely deflate) and is left out.
  static constexpr std::uint64_t kImageSlack = 1ull << 20;

  // Fails with the reader's Zip error. `bytes` must outlive the Archive.
  static Result<Archive> open(std::span<const std::uint8_t> bytes);

  const zip::Reader& zip() const { return reader_; }
  // What all reads of this book may inflate together.
  std::uint64_t expanded_limit() const { return expanded_limit_; }
  // The most one image entry may hold.
  std::uint64_t image_limit() const { return image_limit_; }
  // Whether a read was refused because the whole book passed expanded_limit().
  bool over_budget() const { return over_budget_; }
  // The entry that resolve_path(directory, href) names, found without
  // building that path: the name of an entry, or nothing.
  paths::PathIndex::Dir dir(std::string_view directory) const { return names_.dir(directory); }
  std::optional<std::string_view> resolve(const paths::PathIndex::Dir& dir,
                                          std::string_view href) const;
  // read_entry into `out` (a std::string or a byte vector), so that text is
  // read without a second copy; false where read_entry gives nothing, `out`
  // then holding no more than was read.
  template <class Bytes>
  bool read_into(std::string_view name, std::uint64_t limit, Bytes& out) const;

 private:
  Archive(zip::Reader reader, std::uint64_t file_bytes);
  // Directories the entry index may hold besides one node per entry; names
  // past it count as missing.
  static constexpr std::size_t kIndexSlackNodes = 1 << 16;
  zip::Reader reader_;
  std::uint64_t expanded_limit_;
  std::uint64_t image_limit_;
  paths::PathIndex names_;  // entry names, to their index in the reader
  mutable std::uint64_t expanded_ = 0;
  mutable bool over_budget_ = false;
};

// The whole book; chapter images point at `resource_base` + "/" + path.
// Each chapter file is read once, however often the spine names it; reading
// stops once the book has more than kMaxChapters chapters or keeps more than
// kept_limit() bytes (the import then refuses it, even when no chapter was
// read yet). Fails with Ebook "EPUB 解析失败: {reason}".
Result<ParsedBook> read_epub(std::span<const std::uint8_t> bytes, std::string_view resource_base);

// The entry of exactly that name, whole, or nothing when it is missing or
// cannot be read (encrypted, unsupported method, damaged, CRC mismatch, more
// than `limit` bytes or past the book's budget).
std::optional<std::vector<std::uint8_t>> read_entry(const Archive& archive, std::string_view name,
                                                    std::uint64_t limit = Archive::kMaxEntryBytes);

// Title, author, spine, cover and navigation references and the manifest
// of a package document. Stops quietly at the first XML error. Items past
// `max_items` distinct ids, and spine entries past as many, are ignored.
// Never fails.
OpfPackage parse_opf(std::string_view text, std::size_t max_items = static_cast<std::size_t>(-1));

// Every item worth holding names an entry of the archive (a chapter, an
// image, the navigation), and real books name each entry about once: past
// a few items per entry and the slack the rest of a package is ignored, so
// that a deflated manifest of millions of items costs no more than its
// entries. (1,000,000 items took 7 s and 500 MB.)
inline constexpr std::size_t kPackageItemsPerEntry = 4;
inline constexpr std::size_t kPackageItemSlack = 4096;
// kPackageItemsPerEntry per entry of the archive, and kPackageItemSlack.
std::size_t max_package_items(const Archive& archive);

// Chapter titles from the links of a navigation document and the navPoints
// of an NCX file at `directory`. Never fails.
TableOfContents parse_toc(std::string_view text, std::string_view directory);

// `href` against the directory `base` ("/"-led hrefs count from the root),
// normalised.
std::string resolve_path(std::string_view base, std::string_view href);

// Empty and "." segments dropped, ".." removes the segment before (nothing
// at the root). No decoding of any kind.
std::string normalize_path(std::string_view path);

// The text before the last "/", or empty when there is none.
std::string parent_dir(std::string_view path);

// The images of the manifest that can be read, each entry once and no larger
// than the archive's image_limit(), as resources under generated names
// "res/{n}.{ext}" (so that any entry name of a valid archive can be stored,
// whatever its length or depth, and "img" beside "img/a.png" cannot clash),
// and the map from their archive paths to those resource paths.
struct Images {
  std::vector<BookResource> resources;
  ResourceMap map;
};
Images collect_images(const Archive& archive, const OpfPackage& package, std::string_view opf_dir);

// One spine item as a chapter: body cut, image references rewritten,
// sanitised, titled from the table, its first heading or "第 {number} 节".
// Nothing when the entry cannot be read or holds fewer than 8 characters of
// text. Fails with chapter_too_large() once its sanitised HTML would pass
// `max_html` bytes, having written little more than that.
Result<std::optional<BookChapter>> read_chapter(const Archive& archive, std::string_view path,
                                                std::size_t number, const TableOfContents& toc,
                                                const ResourceMap& images,
                                                std::string_view resource_base,
                                                std::uint64_t max_html);

// `html` with every src, href and xlink:href naming a stored image replaced
// by the double-quoted "{resource_base}/{resource path}", while the result
// stays within eight times `html` and 64 KiB; later ones stay as written.
// The directory is walked once, each reference costs its own length; markup
// with nothing to rewrite is returned as it came.
std::string rewrite_image_refs(std::string html, std::string_view chapter_dir,
                               const ResourceMap& images, std::string_view resource_base);

// The MIME type of an image from its extension; "image/jpeg" by default.
std::string_view image_mime_type(std::string_view path);

}  // namespace ebook::epub
