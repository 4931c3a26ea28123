// The MOBI reader: the PalmDB record table, record 0 (PalmDOC and MOBI
// headers, the EXTH cover and title), PalmDOC text, the images the
// text refers to and the cover; plain PalmDOC texts too. It reads no index or
// KF8 records. Every offset in the file is checked before use, so hostile
// files fail or lose parts but are never read past their end. Pure
// functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ebook/ebook.h"
#include "core/error/error.h"

namespace ebook::mobi {

// Whether the PalmDB type and creator (bytes 60 to 67 of a file of more than
// 68 bytes) name a Mobipocket book ("BOOKMOBI", "BOOKTEXt") or a PalmDOC
// text ("TEXtREAd"), the files read_mobi reads.
bool is_palm_book(std::span<const std::uint8_t> bytes);

// The whole book: the title from the MOBI header's full name (else the EXTH
// title), no author, one chapter holding the
// sanitised text, the images it refers to as "img_{n}.{ext}" under
// `resource_base` + "/", and the cover the EXTH names (else the first image
// record).
// Fails with Ebook "MOBI 文件结构不完整或已损坏" (no usable record table or
// record 0), "该 MOBI 使用 HUFF/CDIC 压缩，暂不支持", "该电子书带 DRM 保护，无法导入"
// or, for a text past kMaxChapterBytes before sanitising, "单个章节超过 256MB 上限"
// (records whose text would pass it are measured and refused before the text
// is kept, whatever length the header claims).
// Missing text records, bad image references, names and covers are no
// failures: the book holds what could be read. A PalmDOC text's charset is
// found as for a plain-text book.
Result<ParsedBook> read_mobi(std::span<const std::uint8_t> bytes, std::string_view resource_base);

// The PalmDB records of a file: record i spans offsets[i] to offsets[i + 1],
// the file's length closing the last one.
struct RecordTable {
  std::span<const std::uint8_t> file;
  std::vector<std::uint64_t> offsets;  // count() + 1 entries
  std::size_t count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// The table, or nothing when the file is shorter than 78 bytes, names no
// record, or its offset list passes the end of the file.
std::optional<RecordTable> record_table(std::span<const std::uint8_t> bytes);

// Record n's bytes, or nothing when n is past the table or the record is
// absent (its start not below its end, or its end past the file's end).
std::optional<std::span<const std::uint8_t>> record(const RecordTable& table, std::size_t n);

// One PalmDOC-compressed record expanded. Back references that reach before
// the output are skipped and a pair cut by the record's end ends it. Never fails.
std::vector<std::uint8_t> palmdoc_decompress(std::span<const std::uint8_t> data);

// `bytes` decoded as the WHATWG decoder does: a leading byte-order mark
// overrides `encoding` (a WHATWG name: "UTF-8", "GBK", "windows-1252") and is
// dropped; malformed sequences become U+FFFD.
std::string decode_text(std::span<const std::uint8_t> bytes, std::string_view encoding);

// `text` with every <img … recindex="n" …> tag that names an image record
// replaced by <img src="{resource_base}/img_{r}.{ext}" /> and every other
// such tag removed. r is `first_image` + n - 1 when the header names a first
// image (as writers count), else n itself. Each record named is appended to
// `resources` once, while all of them together hold no more bytes than the
// file (records may overlap); `names` maps record numbers to the names
// already given. A text without such a tag is returned as it came.
std::string extract_images(std::string text, const RecordTable& table,
                           std::vector<BookResource>& resources,
                           std::map<std::uint64_t, std::string>& names,
                           std::string_view resource_base, std::uint64_t first_image = 0);

// `text` as the sanitiser's stream takes it, changed in place: without the
// document's html and body tags and its head, whose contents none is shown,
// and without Kindle's page breaks (<mbp:pagebreak/>, written self-closed but,
// as an element no parser knows, holding all that follows it, so that a book
// would nest as deep as it has chapters).
void strip_document(std::string& text);

}  // namespace ebook::mobi
