/*
 * Builds books in memory, EPUB, MOBI and plain text, most of them shaped so that a reader has far
 * more work than the file's size or contents suggest. The EPUB makers assemble markup with
 * package() and chapter() and pass through epub_writing(), which puts the container first;
 * deep_package() writes a container of its own. The MOBI makers size a Palm header for their
 * record count, fill in the offsets with put32() and append the records in the same order.
 * Pseudo-random content starts from fixed seeds, so the same arguments give the same content.
 */
#include "tests/support/hostile_books.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/zip/zip.h"
#include "tests/support/images.h"

namespace testing_support::hostile {
namespace {

// Readers find the package through this path, so each book made by epub_writing() has to add an
// entry named exactly OEBPS/content.opf.
constexpr std::string_view kContainer =
    "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"OEBPS/content.opf\" "
    "media-type=\"application/oebps-package+xml\"/></rootfiles></container>";

// `href` is relative to the package's folder: "c.xhtml" stands for the entry OEBPS/c.xhtml in the
// books that use the shared container.
std::string chapter_item(const std::string& id, const std::string& href) {
  return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
}

Bytes zip_writing(const std::function<void(zip::Writer&)>& fill);

// An EPUB whose entries are written by `fill`, after the container.
Bytes epub_writing(const std::function<void(zip::Writer&)>& fill) {
  return zip_writing([&](zip::Writer& writer) {
    EXPECT_TRUE(writer.add("META-INF/container.xml", kContainer).ok());
    fill(writer);
  });
}

// A streamed, deflated entry of `size` bytes repeating `unit`.
void add_repeated(zip::Writer& writer, const std::string& name, std::string_view unit,
                  std::size_t size) {
  // The block is a whole number of units, so the pattern runs on unbroken from one write to the
  // next, and only this block is held in memory however large `size` is. "word " gives 209716
  // units, 1048580 bytes. `unit` must not be empty, or the block would never grow.
  std::string block;
  while (block.size() < (1u << 20)) block += unit;
  EXPECT_TRUE(writer.begin_entry(name, zip::Writer::Compression::kDeflate).ok());
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(block.size(), size - done);
    EXPECT_TRUE(
        writer.write_entry(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), n)).ok());
    done += n;
  }
  EXPECT_TRUE(writer.end_entry().ok());
}

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Bytes that deflate cannot shrink; the same every time.
std::string random_text(std::size_t size) {
  std::string random(size, '\0');
  // Any seed but zero will do: shifts and xors would keep a zero state at zero and make every byte
  // NUL.
  std::uint32_t state = 2463534242u;
  for (char& c : random) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return random;
}

// An archive whose entries are written by `fill`.
Bytes zip_writing(const std::function<void(zip::Writer&)>& fill) {
  // Declared before the writer, whose sink refers to it, so it outlives the writer.
  Bytes out;
  zip::Writer writer(
      [&](std::span<const std::uint8_t> b) -> Result<void> {
        out.insert(out.end(), b.begin(), b.end());
        return error::ok();
      },
      1700000000);
  fill(writer);
  EXPECT_TRUE(writer.finish().ok());
  return out;
}

void add_all(zip::Writer& writer, const Files& files) {
  for (const auto& [name, data] : files) EXPECT_TRUE(writer.add(name, data).ok()) << name;
}

}  // namespace

// Big-endian, as Palm and MOBI headers are. The bytes are overwritten in place, so the string must
// already reach past `at` + 1, and bits above the low 16 are dropped.
void put16(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v);
}

// 0x00012345 becomes the bytes 00 01 23 45.
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  put16(out, at, v >> 16);
  put16(out, at + 2, v & 0xFFFF);
}

namespace {

// A MOBI book's record 0: its PalmDOC header (`compression`, the text's
// length, how many records hold it) and a bare MOBI header of UTF-8 text.
std::string mobi_record0(std::uint32_t compression, std::uint32_t text_length,
                         std::uint32_t text_records) {
  // The PalmDOC header takes the first 16 bytes and the MOBI header follows, but the offsets below
  // all count from the start of the record.
  std::string r0(112, '\0');
  put16(r0, 0, compression);
  put32(r0, 4, text_length);
  put16(r0, 8, text_records);
  r0.replace(16, 4, "MOBI");
  put32(r0, 20, 0x74);
  put32(r0, 28, 65001);
  return r0;
}

// The Palm database header of "a book" of `records` records, their offsets
// left to fill in.
std::string palm_header(std::size_t records) {
  // A header of 78 bytes, 8 bytes for each record and a gap of 2: with two records the size is 96,
  // which is where record 0 starts. The offset of record i belongs at 78 + 8 * i.
  std::string out(78 + 8 * records + 2, '\0');
  out.replace(0, 6, "a book");
  out.replace(60, 8, "BOOKMOBI");
  // The count has 16 bits, so callers must stay at 65535 records or fewer.
  put16(out, 76, static_cast<std::uint32_t>(records));
  return out;
}

}  // namespace

// Writes just the given entries, in their order; unlike epub_of() it adds no container.
Bytes zip_of(const Files& files) {
  return zip_writing([&](zip::Writer& writer) { add_all(writer, files); });
}

Bytes epub_of(const Files& files) {
  return epub_writing([&](zip::Writer& writer) { add_all(writer, files); });
}

// The arguments are pasted in unescaped. Callers pass finished markup for the manifest and spine,
// and ampersand_title() needs its bare ampersands to reach the file as they are.
std::string package(const std::string& manifest, const std::string& spine,
                    const std::string& title) {
  return "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\"><metadata "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
         title + "</dc:title></metadata><manifest>" + manifest + "</manifest><spine>" + spine +
         "</spine></package>";
}

std::string chapter(const std::string& text) {
  return "<html><body><p>" + text + "</p></body></html>";
}

// The archive stores one chapter and the spine names it `times` times: 1000 repeats of a
// 100000-byte chapter amount to about 100 MB of text for a reader that expands each reference.
Bytes spine_repeats(std::size_t times, std::size_t chapter_bytes) {
  std::string spine;
  for (std::size_t i = 0; i < times; ++i) spine += "<itemref idref=\"c\"/>";
  std::string text;
  while (text.size() < chapter_bytes) text += "The same chapter once more. ";
  return epub_of({{"OEBPS/content.opf", package(chapter_item("c", "c.xhtml"), spine)},
                  {"OEBPS/c.xhtml", chapter(text)}});
}

Bytes image_bombs(std::size_t count, std::size_t mebibytes) {
  std::string manifest = chapter_item("c", "c.xhtml");
  std::string images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "i" + std::to_string(i) + ".png";
    manifest +=
        "<item id=\"p" + std::to_string(i) + "\" href=\"" + name + "\" media-type=\"image/png\"/>";
    images += "<img src=\"" + name + "\"/>";
  }
  // Streams the images instead of collecting them for epub_of(), which would need all their
  // inflated bytes in memory at once. With 3 images of 64 MiB a reader that inflates them all gets
  // 192 MiB from a small archive.
  return epub_writing([&](zip::Writer& writer) {
    EXPECT_TRUE(writer.add("OEBPS/content.opf", package(manifest, "<itemref idref=\"c\"/>")).ok());
    EXPECT_TRUE(writer.add("OEBPS/c.xhtml", chapter("Pictures follow. " + images)).ok());
    // The unit is a string of length 1 holding a NUL; a plain "\0" literal would turn into an
    // empty string_view and add_repeated() would never finish.
    for (std::size_t i = 0; i < count; ++i)
      add_repeated(writer, "OEBPS/i" + std::to_string(i) + ".png", std::string(1, '\0'),
                   mebibytes << 20);
  });
}

// The chapter entry is bare text without any markup, cut at exactly `mebibytes` MiB even if that
// falls inside a word.
Bytes chapter_bomb(std::size_t mebibytes) {
  return epub_writing([&](zip::Writer& writer) {
    EXPECT_TRUE(writer
                    .add("OEBPS/content.opf",
                         package(chapter_item("c", "c.xhtml"), "<itemref idref=\"c\"/>"))
                    .ok());
    add_repeated(writer, "OEBPS/c.xhtml", "word ", mebibytes << 20);
  });
}

Bytes ampersand_title(std::size_t count) {
  return epub_of({{"OEBPS/content.opf", package(chapter_item("c", "c.xhtml"),
                                                "<itemref idref=\"c\"/>", std::string(count, '&'))},
                  {"OEBPS/c.xhtml", chapter("A chapter long enough to keep.")}});
}

Bytes attribute_flood(std::size_t count) {
  std::string item = "<item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"";
  // Numbered names a0, a1, ... keep the attributes distinct, so the element stays well-formed XML
  // rather than failing on a duplicate.
  for (std::size_t i = 0; i < count; ++i) item += " a" + std::to_string(i) + "=\"v\"";
  item += "/>";
  return epub_of({{"OEBPS/content.opf", package(item, "<itemref idref=\"c\"/>")},
                  {"OEBPS/c.xhtml", chapter("A chapter long enough to keep.")}});
}

// Three lines give 第1章, 第2章 and 第3章, so every line reads as a chapter heading and no body text
// stands between them.
Bytes heading_per_line(std::size_t lines) {
  std::string text;
  for (std::size_t i = 1; i <= lines; ++i) text += "第" + std::to_string(i) + "章\n";
  return bytes_of(text);
}

// Only whole lines of 42 bytes are added, so the result may exceed `bytes` by up to 41: asking for
// 100 gives 126.
Bytes plain_text(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "An ordinary line of a book, nothing more.\n";
  return bytes_of(text);
}

Bytes mobi_overlapping_images(std::size_t images, std::size_t blob_bytes) {
  std::string text;
  for (std::size_t i = 0; i < images; ++i)
    text += "<img recindex=\"" + std::to_string(2 + 2 * i) + "\">";
  // Record 0, the text, then the blob; records 2, 4, ... all start at the
  // blob and 3, 5, ... at the file's end (absent), so each even one spans it.
  const std::string r0 = mobi_record0(1, static_cast<std::uint32_t>(text.size()), 1);
  // The first four bytes are a JPEG signature, so the blob looks like an image by its start alone.
  // A `blob_bytes` below 4 would cut the signature short.
  std::string blob = "\xFF\xD8\xFF\xE0";
  blob.resize(blob_bytes, 'j');
  // Record 0, the text and a pair for each image. With 2 images, records 2 and 4 point at the blob
  // and 3 and 5 at the end. A record reaches to the next one's offset, so the blob is stored once
  // but read in full for each image.
  const std::size_t records = 2 + 2 * images;
  std::string out = palm_header(records);
  const std::size_t r0_at = out.size();
  const std::size_t text_at = r0_at + r0.size();
  const std::size_t blob_at = text_at + text.size();
  const std::size_t end = blob_at + blob.size();
  put32(out, 78, static_cast<std::uint32_t>(r0_at));
  put32(out, 86, static_cast<std::uint32_t>(text_at));
  for (std::size_t i = 2; i < records; ++i)
    put32(out, 78 + 8 * i, static_cast<std::uint32_t>(i % 2 == 0 ? blob_at : end));
  out += r0 + text + blob;
  return bytes_of(out);
}

// A depth of 3 gives d/d/d/a.png, spelled out in the manifest, in the chapter and as the entry
// name; the three must agree for the picture to be found.
Bytes deep_image(std::size_t depth) {
  std::string dir;
  for (std::size_t i = 0; i < depth; ++i) dir += "d/";
  return epub_of(
      {{"OEBPS/content.opf", package(chapter_item("c", "c.xhtml") + "<item id=\"i\" href=\"" + dir +
                                         "a.png\" media-type=\"image/png\"/>",
                                     "<itemref idref=\"c\"/>")},
       {"OEBPS/c.xhtml", chapter("A picture follows. <img src=\"" + dir + "a.png\"/>")},
       {"OEBPS/" + dir + "a.png", "PNG"}});
}

// The package itself lies `depth` folders down, so every relative link in it resolves to a long
// path. The chapter, the navigation, the manifest and the spine each carry about `refs` such
// links, which multiplies the two sizes.
Bytes deep_package(std::size_t depth, std::size_t refs) {
  std::string dir;
  for (std::size_t i = 0; i < depth; ++i) dir += "d/";
  std::string manifest = chapter_item("c", "c.xhtml") + chapter_item("b", "b.xhtml") +
                         "<item id=\"i\" href=\"a.png\" media-type=\"image/png\"/>"
                         "<item id=\"n\" href=\"nav.xhtml\" properties=\"nav\" "
                         "media-type=\"application/xhtml+xml\"/>";
  std::string nav;
  for (std::size_t i = 0; i < refs; ++i)
    nav += "<a href=\"b.xhtml#s" + std::to_string(i) + "\">Bee</a>";
  std::string spine = "<itemref idref=\"c\"/><itemref idref=\"b\"/>";
  // These chapters are listed in the manifest and the spine, but no entry is written for them, so
  // looking them up finds nothing.
  for (std::size_t i = 0; i < refs; ++i) {
    manifest += chapter_item("m" + std::to_string(i), "m" + std::to_string(i) + ".xhtml");
    spine += "<itemref idref=\"m" + std::to_string(i) + "\"/>";
  }
  std::string body = "Pictures and links follow.";
  for (std::size_t i = 0; i < refs; ++i) body += "<img src=\"a.png\"/><a href=\"b.xhtml\">b</a>";
  // Not epub_writing(), whose container would point at OEBPS/content.opf.
  return zip_writing([&](zip::Writer& writer) {
    const std::string container =
        "<container><rootfile full-path=\"" + dir + "content.opf\"/></container>";
    add_all(writer, {{"META-INF/container.xml", container},
                     {dir + "content.opf", package(manifest, spine)},
                     {dir + "c.xhtml", chapter(body)},
                     {dir + "b.xhtml", chapter("The chapter the links name.")},
                     {dir + "nav.xhtml", chapter(nav)},
                     {dir + "a.png", "PNG"}});
  });
}

Bytes many_images(std::size_t count) {
  std::string manifest = chapter_item("c", "c.xhtml");
  Files files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = std::to_string(i) + ".png";
    manifest +=
        "<item id=\"i" + std::to_string(i) + "\" href=\"" + name + "\" media-type=\"image/png\"/>";
    files.emplace_back("OEBPS/" + name, "P");
  }
  // Put in front afterwards, because the manifest is complete only once the loop above has run.
  files.insert(files.begin(), {{"OEBPS/content.opf", package(manifest, "<itemref idref=\"c\"/>")},
                               {"OEBPS/c.xhtml", chapter("Many pictures, none shown.")}});
  return epub_of(files);
}

Bytes one_letter_lines(std::size_t lines) {
  std::string text;
  text.reserve(2 * lines);
  for (std::size_t i = 0; i < lines; ++i) text += "a\n";
  return bytes_of(text);
}

// A record opens with 12 bytes that decode to 10, and every further pair turns 2 bytes into 10.
// With `record_bytes` at 4096 there are 2042 pairs, so a single record unpacks to 20430 bytes.
Bytes mobi_claimed_text(std::size_t records, std::size_t record_bytes) {
  // "Lorem ips " once, then pairs that copy its ten bytes again and again.
  std::string record = "\x08Lorem ip\x02s ";
  while (record.size() + 2 <= record_bytes) record += "\x80\x57";  // distance 10, length 10
  // The header claims the largest 32-bit text length whatever the records really hold.
  const std::string r0 = mobi_record0(2, 0xFFFFFFFF, static_cast<std::uint32_t>(records));
  std::string out = palm_header(records + 1);
  std::size_t at = out.size();
  put32(out, 78, static_cast<std::uint32_t>(at));
  at += r0.size();
  // After the loop `at` has passed the last record and equals the size of the whole file, which
  // the reserve below uses.
  for (std::size_t i = 1; i <= records; ++i, at += record.size())
    put32(out, 78 + 8 * i, static_cast<std::uint32_t>(at));
  out.reserve(at);
  out += r0;
  for (std::size_t i = 0; i < records; ++i) out += record;
  return bytes_of(out);
}

// Greedy PalmDOC compression: at each position it tries a copy of 3 to 10 earlier bytes, then a
// space joined with the next character, then a plain byte, and last a counted run. Nothing is
// remembered between calls, so each result can be unpacked by itself.
std::string palmdoc_compress(std::string_view text) {
  std::string out;
  // The latest position seen for each hash of three bytes, -1 for none. Different triples can
  // share a hash, so a candidate is only a hint until its bytes are compared. Positions inside a
  // copied stretch are not entered, which can cost some compression but never correctness.
  std::vector<int> last(1 << 16, -1);
  auto key = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) << 8 ^
            static_cast<unsigned char>(text[i + 1]) << 4 ^
            static_cast<unsigned char>(text[i + 2])) &
           0xFFFF;
  };
  for (std::size_t i = 0; i < text.size();) {
    // key() reads three bytes from i, so the last two positions must not reach it.
    if (i + 3 <= text.size()) {
      const int candidate = last[key(i)];
      last[key(i)] = static_cast<int>(i);
      // The distance has 11 bits in the pair, so 2047 is the farthest a copy can reach back.
      if (candidate >= 0 && i - candidate <= 2047) {
        std::size_t length = 0;
        // The source may run into the bytes being produced, which a decoder copying byte by byte
        // handles: "aaaaaa" becomes one plain a and a copy of 5 from distance 1.
        while (length < 10 && i + length < text.size() &&
               text[candidate + length] == text[i + length])
          ++length;
        if (length >= 3) {
          // Top bit set, then 11 bits of distance and 3 bits of length less 3: distance 10 and
          // length 10 give 0x8057.
          const unsigned pair = 0x8000 | static_cast<unsigned>(i - candidate) << 3 | (length - 3);
          out += static_cast<char>(pair >> 8);
          out += static_cast<char>(pair & 0xFF);
          i += length;
          continue;
        }
      }
    }
    const unsigned char c = text[i];
    const unsigned char next = i + 1 < text.size() ? text[i + 1] : 0;
    // A space and a character from 0x40 to 0x7F share one byte with the top bit set: " t" becomes
    // 0xF4. At the end of the text `next` is 0, which fails the range.
    if (c == ' ' && next >= 0x40 && next <= 0x7F) {
      out += static_cast<char>(text[i + 1] ^ 0x80);
      i += 2;
    } else if (c == 0 || (c >= 0x09 && c <= 0x7F)) {
      // These values stand for themselves; 0x01 to 0x08 are read as run lengths and 0x80 upwards
      // as pairs or joined spaces.
      out += static_cast<char>(c);
      ++i;
    } else {
      // The first byte is a control value or lies above 0x7F; only high bytes extend the run. The
      // three UTF-8 bytes of 山 become 03 E5 B1 B1.
      std::size_t run = 1;
      while (run < 8 && i + run < text.size() && static_cast<unsigned char>(text[i + run]) >= 0x80)
        ++run;
      out += static_cast<char>(run);
      out.append(text.substr(i, run));
      i += run;
    }
  }
  return out;
}

Bytes mobi_novel(std::size_t text_bytes, std::size_t image_every) {
  constexpr std::size_t kRecordText = 4096;
  static constexpr std::string_view kWords[] = {
      "river", "mountain", "the",  "of",   "lantern", "quiet",  "road", "and",
      "山路",  "渡口",     "城墙", "雨夜", "morning", "letter", "a",    "old",
      "他说",  "走过",     "灯火", "，",   "。",      "she",    "was",  "window"};
  std::uint32_t state = 2463534242u;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::string text = "<html><head><guide></guide></head><body>";
  text.reserve(text_bytes + 4096);
  std::size_t images = 0;
  // The size is checked before each chapter and paragraph, so the text passes `text_bytes` by at
  // most about one paragraph and the closing tags.
  for (std::size_t chapter = 1; text.size() < text_bytes; ++chapter) {
    text += "<mbp:pagebreak/><h2 height=\"3em\" width=\"0pt\" align=\"center\">第" +
            std::to_string(chapter) + "章 Chapter " + std::to_string(chapter) + "</h2>";
    if (image_every != 0 && chapter % image_every == 0) {
      char index[16];
      // Cycles through 00002 to 00009; 1 is left out because the first image record is the cover.
      std::snprintf(index, sizeof index, "%05zu", images % 8 + 2);
      text += "<p height=\"1em\" width=\"0pt\" align=\"center\"><img recindex=\"" +
              std::string(index) + "\" align=\"baseline\" height=\"800\" width=\"600\"/></p>";
      ++images;
    }
    for (int p = 20 + next() % 20; p > 0 && text.size() < text_bytes; --p) {
      text += "<p height=\"0pt\" width=\"2em\" align=\"justify\">";
      // From 20 to 79 words; the 24 must match the number of entries in kWords.
      for (int k = 20 + next() % 60; k > 0; --k) text.append(kWords[next() % 24]).append(" ");
      text += "</p>\n";
    }
  }
  text += "</body></html>";

  // Each text record ends in one trailing byte, a multibyte entry of size 0.
  std::vector<std::string> records;
  // The cut is made every 4096 bytes of raw text and each piece is compressed alone, so no copy
  // reaches back into another record. 10000 bytes give pieces of 4096, 4096 and 1808.
  for (std::size_t at = 0; at < text.size(); at += kRecordText)
    records.push_back(palmdoc_compress(std::string_view(text).substr(at, kRecordText)) + '\0');
  // Counts record 0, which is inserted only later: three text records take numbers 1 to 3 and the
  // first image is 4.
  const std::size_t first_image = records.size() + 1;
  const std::string jpeg = make_image(ImageFormat::Jpeg, 600, 800);
  // The cover, then the images the text names (recindex 2 to 9).
  for (int i = 0; i < (image_every != 0 ? 9 : 1); ++i) records.push_back(jpeg);

  // Record 0: the PalmDOC header, a MOBI header of 232 bytes, the EXTH
  // naming the cover, and the full name.
  std::string exth = "EXTH";
  exth.resize(12 + 12, '\0');
  put32(exth, 4, static_cast<std::uint32_t>(exth.size()));
  put32(exth, 8, 1);
  put32(exth, 12, 201);
  // The length of an EXTH entry includes its own type and length fields, 8 bytes, plus the 4 of
  // the value. The value 0 counts from the first image record.
  put32(exth, 16, 12);
  put32(exth, 20, 0);
  const std::string name = "雨夜的渡口";
  std::string r0(16 + 232, '\0');
  put16(r0, 0, 2);
  put32(r0, 4, static_cast<std::uint32_t>(text.size()));
  put16(r0, 8, static_cast<std::uint32_t>(first_image - 1));
  put16(r0, 10, kRecordText);
  r0.replace(16, 4, "MOBI");
  put32(r0, 20, 232);
  put32(r0, 24, 2);
  put32(r0, 28, 65001);
  put32(r0, 32, 1);
  put32(r0, 36, 6);
  // Ten 32-bit fields set to all ones, which marks the records they could name as absent.
  for (std::size_t at = 40; at < 80; at += 4) put32(r0, at, 0xFFFFFFFF);
  put32(r0, 80, static_cast<std::uint32_t>(first_image));
  // The name follows the EXTH, at 248 + 24 = 272. This has to be worked out before r0 grows below.
  put32(r0, 84, static_cast<std::uint32_t>(r0.size() + exth.size()));
  put32(r0, 88, static_cast<std::uint32_t>(name.size()));
  put32(r0, 104, 6);
  put32(r0, 108, static_cast<std::uint32_t>(first_image));
  put32(r0, 0x80, 0x40);
  // Announces the trailing byte on each text record; without this flag a reader would take that
  // byte for compressed text.
  put16(r0, 0xF2, 1);
  r0 += exth + name;
  // Rounds up to a multiple of 4 and always adds at least one NUL after the name: 287 bytes become
  // 288.
  r0.resize((r0.size() + 4) & ~std::size_t{3}, '\0');
  // Moves the text and image records up by one, to the numbers the header already uses.
  records.insert(records.begin(), r0);
  records.push_back("\xE9\x8E\r\n");

  const std::size_t count = records.size();
  std::string file(78 + 8 * count + 2, '\0');
  file.replace(0, 8, "Novel_MB");
  file.replace(60, 8, "BOOKMOBI");
  put16(file, 76, static_cast<std::uint32_t>(count));
  std::size_t total = file.size();
  for (std::size_t i = 0; i < count; ++i) {
    put32(file, 78 + 8 * i, static_cast<std::uint32_t>(total));
    // The second word of each table entry carries a unique id, twice the record's number.
    put32(file, 78 + 8 * i + 4, static_cast<std::uint32_t>(2 * i));
    total += records[i].size();
  }
  file.reserve(total);
  for (const std::string& record : records) file += record;
  return bytes_of(file);
}

// The images are listed but never written to the archive, unlike in many_images(), so only the
// manifest grows with `count`.
Bytes manifest_flood(std::size_t count) {
  std::string manifest = chapter_item("c", "c.xhtml");
  for (std::size_t i = 0; i < count; ++i)
    manifest += "<item id=\"i" + std::to_string(i) + "\" href=\"x" + std::to_string(i) +
                ".png\" media-type=\"image/png\"/>";
  return epub_of({{"OEBPS/content.opf", package(manifest, "<itemref idref=\"c\"/>")},
                  {"OEBPS/c.xhtml", chapter("A chapter among many items.")}});
}

// The title is not visible text and deflates to almost nothing, while r.bin barely shrinks and is
// not in the manifest. `random_bytes` thus sets the archive's size, and with it the overall
// compression ratio, without changing the book.
Bytes long_attribute(std::size_t title_bytes, std::size_t random_bytes) {
  const std::string random = random_text(random_bytes);
  return epub_of(
      {{"OEBPS/content.opf", package(chapter_item("c", "c.xhtml"), "<itemref idref=\"c\"/>")},
       {"OEBPS/c.xhtml", "<html><body><p title=\"" + std::string(title_bytes, 'a') +
                             "\">A chapter of a few visible words.</p></body></html>"},
       {"OEBPS/r.bin", random}});
}

Bytes mobi_text(const std::string& text) {
  const std::string r0 = mobi_record0(1, static_cast<std::uint32_t>(text.size()), 1);
  std::string out = palm_header(2);
  // Both offsets are taken from the size of the header alone, before anything is appended: record
  // 0 at 96 and the text at 96 + 112 = 208.
  put32(out, 78, static_cast<std::uint32_t>(out.size()));
  put32(out, 86, static_cast<std::uint32_t>(out.size() + r0.size()));
  out += r0 + text;
  return bytes_of(out);
}

Bytes image_chapter(std::size_t chapter_bytes, std::size_t random_bytes) {
  return epub_writing([&](zip::Writer& writer) {
    EXPECT_TRUE(writer
                    .add("OEBPS/content.opf",
                         package(chapter_item("c", "c.xhtml"), "<itemref idref=\"c\"/>"))
                    .ok());
    // Each tag is 5 bytes and names no source, so 5000000 bytes make a million image elements; the
    // random entry keeps the archive from being tiny.
    add_repeated(writer, "OEBPS/c.xhtml", "<img>", chapter_bytes);
    EXPECT_TRUE(writer.add("OEBPS/r.bin", random_text(random_bytes)).ok());
  });
}

// The b elements are still open when their paragraph ends, and an HTML parser reopens such
// formatting elements in every following paragraph. With 100 of them and 1000 paragraphs that
// makes about 100000 elements, each with a title of over 200 bytes. The number at the end of each
// title keeps them distinct, since the parser reopens no more than three identical ones.
Bytes reopened_after(const std::string& padding, std::size_t count, std::size_t paragraphs) {
  std::string body = padding + "<p>";
  for (std::size_t i = 0; i < count; ++i)
    body += "<b title=\"" + std::string(200, 't') + std::to_string(i) + "\">";
  body += "</p>";
  for (std::size_t i = 0; i < paragraphs; ++i) body += "<p>x";
  return epub_of(
      {{"OEBPS/content.opf", package(chapter_item("c", "c.xhtml"), "<itemref idref=\"c\"/>")},
       {"OEBPS/c.xhtml", "<html><body>" + body + "</body></html>"}});
}

}  // namespace testing_support::hostile
