// Books shaped to make an import do far more work, or keep far more bytes,
// than their size: the shapes the e-book readers must bound. Each builder
// returns the whole file. fuzz/seeds/make_hostile_books.py writes small ones
// as fuzz seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support::hostile {

using Bytes = std::vector<std::uint8_t>;
using Files = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive of `files`, each entry deflated, in order.
Bytes zip_of(const Files& files);

// Big-endian 16- and 32-bit values written into `out` at `at`, as PalmDB
// files hold them.
void put16(std::string& out, std::size_t at, std::uint32_t v);
void put32(std::string& out, std::size_t at, std::uint32_t v);

// An EPUB of `files` after its container (package document at
// OEBPS/content.opf), each entry deflated.
Bytes epub_of(const Files& files);

// The package document with `manifest` and `spine` and the title element
// `title` (its text as written).
std::string package(const std::string& manifest, const std::string& spine,
                    const std::string& title = "Book");

// A chapter whose body holds `text` in one paragraph.
std::string chapter(const std::string& text);

// A book whose spine names its one chapter of `chapter_bytes` `times` times.
Bytes spine_repeats(std::size_t times, std::size_t chapter_bytes);

// One chapter, many images of `mebibytes` MiB of zeros each, all of them
// deflated to almost nothing.
Bytes image_bombs(std::size_t count, std::size_t mebibytes);

// One chapter of `mebibytes` MiB of words, deflated.
Bytes chapter_bomb(std::size_t mebibytes);

// A MOBI book of `text` as its one uncompressed UTF-8 text record.
Bytes mobi_text(const std::string& text);

// One chapter of `chapter_bytes` of "<img>" repeated, deflated, beside
// `random_bytes` of random bytes (which lift the expansion budget).
Bytes image_chapter(std::size_t chapter_bytes, std::size_t random_bytes);

// A title of `count` '&' with no ';' after any of them.
Bytes ampersand_title(std::size_t count);

// One manifest item with `count` attributes besides its own.
Bytes attribute_flood(std::size_t count);

// A plain text of `lines` lines that are each a chapter heading.
Bytes heading_per_line(std::size_t lines);

// A plain text of about `bytes` bytes without any heading: the linear
// baseline the others are measured against.
Bytes plain_text(std::size_t bytes);

// A MOBI book whose record offsets fall back again and again, so that
// `images` image records each span one `blob_bytes` JPEG, and whose text
// refers to every one of them.
Bytes mobi_overlapping_images(std::size_t images, std::size_t blob_bytes);

// One small image `depth` directories below the package document, shown by
// its one chapter.
Bytes deep_image(std::size_t depth);

// A package document `depth` directories deep naming `refs` spine items
// (all but one naming no file), whose one chapter there shows one image
// `refs` times and links to a second chapter `refs` times, and whose
// navigation document links to that second chapter `refs` times ("Bee").
Bytes deep_package(std::size_t depth, std::size_t refs);

// One chapter and `count` image items, each a file of one byte.
Bytes many_images(std::size_t count);

// A plain text of `lines` lines of one letter each, without a heading.
Bytes one_letter_lines(std::size_t lines);

// A MOBI book whose header claims a text of 0xFFFFFFFF bytes and whose
// PalmDOC records of `record_bytes` each expand fivefold, `records` of them.
Bytes mobi_claimed_text(std::size_t records, std::size_t record_bytes);

// A MOBI book as a Kindle writer makes one, of about `text_bytes` of UTF-8
// HTML: chapters of justified paragraphs of English and Chinese words
// behind page breaks, an image every `image_every` chapters (0: none) as
// recindex tags naming JPEG records, an EXTH cover, PalmDOC-compressed in
// records of 4,096 bytes with declared trailing bytes. The same seed gives
// the same bytes.
Bytes mobi_novel(std::size_t text_bytes, std::size_t image_every = 40);

// A greedy PalmDOC compressor: back references of 3 to 10 bytes within the
// record, space pairs, and literal runs for the bytes that need them.
std::string palmdoc_compress(std::string_view text);

// One chapter and `count` more image items, each naming no file.
Bytes manifest_flood(std::size_t count);

// One chapter whose paragraph's title is `title_bytes` long (deflated to
// almost nothing), beside a stored entry of `random_bytes` random bytes,
// which raises what the book may expand to.
Bytes long_attribute(std::size_t title_bytes, std::size_t random_bytes);

// `padding` before a paragraph of `count` formatting elements, each titled
// with 200 bytes, that `paragraphs` paragraphs reopen, in one chapter.
Bytes reopened_after(const std::string& padding, std::size_t count, std::size_t paragraphs);

}  // namespace testing_support::hostile
