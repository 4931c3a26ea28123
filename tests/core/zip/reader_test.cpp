#include "core/zip/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/util/process.h"
#include "core/zip/deflate64.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace zip_reader_test {

using Bytes = std::vector<std::uint8_t>;

// Writes "{dir}/{method}.zip" with Python's zipfile for the methods stored,
// deflate, bzip2 and lzma, and for zstd and xz, which zipfile cannot write:
// their payload comes from the zstd and xz programs, stored, and the headers
// are patched to the method. The data goes to "{dir}/data" too.
constexpr const char* kPythonMaker = R"(
import struct, subprocess, sys, zipfile, zlib
out = sys.argv[1]
data = b''.join(('line %d: Tessaloom 读书 ' % i).encode() * (i % 7 + 1) + b'\n' for i in range(1000))
data += bytes(range(256))
open(out + '/data', 'wb').write(data)
methods = {'stored': zipfile.ZIP_STORED, 'deflate': zipfile.ZIP_DEFLATED,
           'bzip2': zipfile.ZIP_BZIP2, 'lzma': zipfile.ZIP_LZMA}
for kind, method in methods.items():
    with zipfile.ZipFile(out + '/' + kind + '.zip', 'w', method) as z:
        z.writestr('dir/', b'')
        z.writestr('dir/a.txt', data)
        link = zipfile.ZipInfo('link')
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        z.writestr(link, b'dir/a.txt')
        z.writestr('../up.txt', b'x')
for kind, method, tool in (('zstd', 93, ['zstd', '-q', '-c']), ('xz', 95, ['xz', '-c'])):
    payload = subprocess.run(tool, input=data, capture_output=True, check=True).stdout
    path = out + '/' + kind + '.zip'
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED) as z:
        z.writestr('dir/a.txt', payload)
    b = bytearray(open(path, 'rb').read())
    for at, m, c, u in ((0, 8, 14, 22), (b.rfind(b'PK\x01\x02'), 10, 16, 24)):
        struct.pack_into('<H', b, at + m, method)
        struct.pack_into('<I', b, at + c, zlib.crc32(data))
        struct.pack_into('<I', b, at + u, len(data))
    open(path, 'wb').write(b)
)";

class ZipReaderTest : public ::testing::Test {
 protected:
  Bytes load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  void run(const std::vector<std::string>& argv) {
    auto out = util::process::run(argv, std::chrono::seconds(60));
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_EQ(out->exit_code, 0) << out->err;
  }

  // An archive from Python's zipfile (all made at the first call);
  // `expected_` gets its data.
  Bytes python_archive(const std::string& method) {
    if (!std::filesystem::exists(dir_ / "data"))
      run({"/usr/bin/python3", "-c", kPythonMaker, dir_.path().string()});
    expected_ = load(dir_ / "data");
    return load(dir_ / (method + ".zip"));
  }

  // An archive from Info-ZIP's zip with the given options and one file.
  Bytes infozip_archive(const std::vector<std::string>& options) {
    const auto file = dir_ / "a.txt";
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "Info-ZIP line " + std::to_string(i) + "\n";
    std::ofstream(file, std::ios::binary) << text;
    expected_.assign(text.begin(), text.end());
    const auto path = dir_ / "infozip.zip";
    std::filesystem::remove(path);
    std::vector<std::string> argv = {"zip", "-q", "-j", "-X"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path.string());
    argv.push_back(file.string());
    run(argv);
    return load(path);
  }

  // Offset of the first central-directory record.
  static std::size_t central(const Bytes& zip) {
    for (std::size_t i = zip.size() - 22 + 1; i-- > 0;)
      if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 5 && zip[i + 3] == 6)
        return zip[i + 16] | zip[i + 17] << 8 | zip[i + 18] << 16 | zip[i + 19] << 24;
    return 0;
  }
  static void put16(Bytes& zip, std::size_t at, std::uint16_t v) {
    zip[at] = v & 0xFF;
    zip[at + 1] = v >> 8;
  }
  static void put32(Bytes& zip, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = (v >> (8 * i)) & 0xFF;
  }

  testing_support::TempDir dir_;
  Bytes expected_;
};

struct Maker {
  const char* name;
  const char* python_method;             // or null for Info-ZIP
  std::vector<std::string> zip_options;  // Info-ZIP's
  std::uint16_t method;
};

TEST_F(ZipReaderTest, EveryMethodReadsBackTheMakersData) {
  const Maker makers[] = {
      {"python stored", "stored", {}, zip::kStored},
      {"python deflate", "deflate", {}, zip::kDeflate},
      {"python bzip2", "bzip2", {}, zip::kBzip2},
      {"python lzma", "lzma", {}, zip::kLzma},
      {"zstd program", "zstd", {}, zip::kZstd},
      {"xz program", "xz", {}, zip::kXz},
      {"info-zip deflate", nullptr, {"-9"}, zip::kDeflate},
      {"info-zip stored", nullptr, {"-0"}, zip::kStored},
      {"info-zip bzip2", nullptr, {"-Z", "bzip2"}, zip::kBzip2},
      {"info-zip zip64", nullptr, {"-fz"}, zip::kDeflate},
  };
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.name);
    const Bytes bytes = maker.python_method ? python_archive(maker.python_method)
                                            : infozip_archive(maker.zip_options);
    auto reader = zip::Reader::open(bytes);
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    const zip::Entry* entry = reader->find(maker.python_method ? "dir/a.txt" : "a.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->method, maker.method);
    EXPECT_EQ(entry->uncompressed_size, expected_.size());
    EXPECT_TRUE(reader->check(*entry).ok());
    auto data = reader->read_all(*entry, expected_.size());
    ASSERT_TRUE(data.ok()) << data.error().text();
    EXPECT_TRUE(*data == expected_);
    EXPECT_EQ(reader->info().zip64, maker.zip_options == std::vector<std::string>{"-fz"});
  }
}

TEST_F(ZipReaderTest, EntryFactsAndRawNames) {
  const Bytes bytes = python_archive("deflate");
  auto reader = zip::Reader::open(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  ASSERT_EQ(reader->entries().size(), 4u);
  EXPECT_EQ(reader->distinct_names(), 4u);
  EXPECT_TRUE(reader->info().comment_reaches_end);
  EXPECT_FALSE(reader->info().zip64);
  const zip::Entry* dir = reader->find("dir/");
  const zip::Entry* file = reader->find("dir/a.txt");
  const zip::Entry* link = reader->find("link");
  // Names come back byte for byte: refusing ".." is the caller's business.
  const zip::Entry* up = reader->find("../up.txt");
  ASSERT_TRUE(dir && file && link && up);
  EXPECT_TRUE(dir->is_directory());
  EXPECT_FALSE(file->is_directory());
  EXPECT_FALSE(file->is_symlink());
  EXPECT_TRUE(link->is_symlink());
  EXPECT_EQ(link->host_system(), 3);
  EXPECT_EQ(up->index, 3u);
  EXPECT_EQ(reader->find("DIR/A.TXT"), nullptr);

  // Streaming hands over the data in chunks and counts it.
  std::size_t chunks = 0;
  Bytes streamed;
  auto count = reader->read(*file, expected_.size(), [&](std::span<const std::uint8_t> c) {
    ++chunks;
    streamed.insert(streamed.end(), c.begin(), c.end());
    return Result<void>();
  });
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, expected_.size());
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(streamed == expected_);

  // A sink's error stops the read and comes back unchanged.
  auto stopped = reader->read(*file, expected_.size(), [](std::span<const std::uint8_t>) {
    return Result<void>(Error::io("disk full"));
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), Error::io("disk full"));
}

// Where the damage goes: the second central record (dir/a.txt) and its
// local header.
struct Spots {
  std::size_t record;
  std::size_t local;
};

struct Damage {
  const char* name;
  const char* method;
  void (*apply)(Bytes& zip, Spots at);
  bool fails_open;
  const char* text;
};

TEST_F(ZipReaderTest, DamageIsRefusedWithItsOwnText) {
  const Damage cases[] = {
      {"truncated archive", "deflate", [](Bytes& z, Spots) { z.resize(z.size() / 2); }, true,
       "no end of central directory record"},
      {"not an archive", "deflate", [](Bytes& z, Spots) { z.assign(100, 'x'); }, true,
       "no end of central directory record"},
      {"several disks", "deflate", [](Bytes& z, Spots) { put16(z, z.size() - 22 + 4, 1); }, true,
       "several disks"},
      {"directory out of bounds", "deflate",
       [](Bytes& z, Spots) { put32(z, z.size() - 22 + 16, 0x7FFFFFFF); }, true,
       "outside the archive"},
      {"damaged directory record", "deflate", [](Bytes& z, Spots at) { z[at.record] = 'X'; }, true,
       "damaged central directory record 1"},
      {"corrupted data, CRC", "stored",
       [](Bytes& z, Spots at) { z[at.local + 30 + 9 + 5] ^= 0x20; }, false,
       "CRC-32 mismatch in dir/a.txt"},
      {"encrypted", "deflate", [](Bytes& z, Spots at) { z[at.record + 8] |= 1; }, false,
       "dir/a.txt is encrypted"},
      {"unsupported method", "deflate", [](Bytes& z, Spots at) { put16(z, at.record + 10, 10); },
       false, "unsupported compression method 10"},
      {"damaged local header", "deflate", [](Bytes& z, Spots at) { z[at.local] = 'X'; }, false,
       "damaged local header of dir/a.txt"},
      {"compressed data cut short", "deflate",
       [](Bytes& z, Spots at) {
         const std::size_t size = at.record + 20;
         put32(z, size, (z[size] | z[size + 1] << 8) / 2);
       },
       false, "data of dir/a.txt ends early"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = python_archive(c.method);
    const std::size_t record = central(bytes) + 46 + 4;  // after "dir/"
    c.apply(bytes,
            {record, static_cast<std::size_t>(bytes[record + 42] | bytes[record + 43] << 8)});
    auto reader = zip::Reader::open(bytes);
    if (c.fails_open) {
      ASSERT_FALSE(reader.ok());
      EXPECT_TRUE(reader.error().is(error::Kind::Zip));
      EXPECT_NE(reader.error().text().find(c.text), std::string::npos) << reader.error().text();
      continue;
    }
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    const zip::Entry* entry = reader->find("dir/a.txt");
    ASSERT_NE(entry, nullptr);
    auto data = reader->read_all(*entry, 1 << 20);
    ASSERT_FALSE(data.ok());
    EXPECT_NE(data.error().text().find(c.text), std::string::npos) << data.error().text();
  }
}

TEST_F(ZipReaderTest, ALyingSizeStopsAtTheBound) {
  // A bomb in small: 8 MB of zeros deflate to a few KB, and the directory
  // says 100 bytes.
  const auto path = dir_ / "bomb.zip";
  run({"/usr/bin/python3", "-c",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    z.writestr('zeros', bytes(8 << 20))\n",
       path.string()});
  Bytes bytes = load(path);
  ASSERT_LT(bytes.size(), 100'000u);
  const Bytes honest = bytes;
  put32(bytes, central(bytes) + 24, 100);

  constexpr std::uint64_t kLimit = 1000;
  auto reader = zip::Reader::open(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  const zip::Entry& entry = reader->entries()[0];
  std::uint64_t delivered = 0;
  auto read = reader->read(entry, kLimit, [&](std::span<const std::uint8_t> c) {
    delivered += c.size();
    return Result<void>();
  });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "entry zeros expands past 1000 bytes");
  EXPECT_LE(delivered, kLimit);
  auto whole = reader->read_all(entry, kLimit);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().text(), "entry zeros expands past 1000 bytes");

  // Declared honestly, the same entry is refused before any data is read.
  auto honest_reader = zip::Reader::open(honest);
  ASSERT_TRUE(honest_reader.ok());
  auto refused = honest_reader->read_all(honest_reader->entries()[0], kLimit);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "entry zeros declares 8388608 bytes, more than 1000");
}

TEST_F(ZipReaderTest, EndRecordFactsForVerifiers) {
  // A 22-byte archive without entries, then with bytes trailing it, then one
  // claiming a second disk: the end record is found each time, and only the
  // last cannot be opened.
  Bytes empty(22, 0);
  put32(empty, 0, 0x06054b50);
  auto reader = zip::Reader::open(empty);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_TRUE(reader->entries().empty());
  EXPECT_TRUE(reader->info().comment_reaches_end);

  Bytes trailing = empty;
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
  reader = zip::Reader::open(trailing);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_FALSE(reader->info().comment_reaches_end);
  EXPECT_EQ(reader->info().end_record_offset, 0u);

  Bytes disks = empty;
  put16(disks, 4, 1);
  auto info = zip::Reader::locate(*zip::memory_source(disks));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->disk_number, 1);
  EXPECT_FALSE(zip::Reader::open(disks).ok());

  // Info-ZIP's forced ZIP64 archive: a locator stands before the end record.
  info = zip::Reader::locate(*zip::memory_source(infozip_archive({"-fz"})));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->zip64);
}

}  // namespace zip_reader_test

namespace zip_reader_test {

// What the backup import refuses on top of the reader: records that share
// bytes, and records past the count the end record gives.
TEST_F(ZipReaderTest, SharedBytesAndUncountedRecordsAreVisible) {
  const Bytes clean = python_archive("stored");
  std::vector<std::size_t> records;
  for (std::size_t at = central(clean); records.size() < 4;) {
    records.push_back(at);
    at += 46 + (clean[at + 28] | clean[at + 29] << 8) + (clean[at + 30] | clean[at + 31] << 8) +
          (clean[at + 32] | clean[at + 33] << 8);
  }
  {
    auto reader = zip::Reader::open(clean);
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(reader->check_disjoint().ok());
    EXPECT_EQ(reader->info().central_directory_used, reader->info().central_directory_size);
  }
  {
    // "link" names the bytes of "dir/a.txt".
    Bytes shared = clean;
    for (int i = 0; i < 4; ++i) shared[records[2] + 42 + i] = shared[records[1] + 42 + i];
    auto reader = zip::Reader::open(shared);
    ASSERT_TRUE(reader.ok());
    auto checked = reader->check_disjoint();
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().text().find("share their data"), std::string::npos)
        << checked.error().text();
  }
  {
    Bytes short_count = clean;
    put16(short_count, short_count.size() - 22 + 8, 3);
    put16(short_count, short_count.size() - 22 + 10, 3);
    auto reader = zip::Reader::open(short_count);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->entries().size(), 3u);
    EXPECT_EQ(reader->info().central_directory_used, records[3] - records[0]);
    EXPECT_LT(reader->info().central_directory_used, reader->info().central_directory_size);
  }
}

// Opening a FIFO for reading waits for a writer; the file source must not.
TEST_F(ZipReaderTest, AFileSourceIsARegularFileOpenedWithoutWaiting) {
  const auto fifo = dir_ / "pipe.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  auto source = zip::file_source(fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(source.ok());
  EXPECT_TRUE(source.error().is(error::Kind::Io));
  EXPECT_NE(source.error().text().find("不是普通文件"), std::string::npos);
  EXPECT_FALSE(zip::file_source("/dev/null").ok());
}

// Streams 7-Zip wrote (`7z a -tzip -mm=Deflate64 -mx=9`, see
// tests/fixtures/zip/deflate64/README.md): the CRC-32 and the size the
// archive records are what the data must come back as.
TEST_F(ZipReaderTest, Deflate64StreamsFromSevenZipReadBack) {
  struct Row {
    const char* file;
    const char* shows;
    std::uint64_t size;
  } rows[] = {
      {"short.zip", "one fixed-code block", 41},
      {"mid.zip", "matches 40,000 bytes back: distance code 30", 80000},
      {"far.zip", "matches 53,248 bytes back: distance code 31", 159744},
      {"mixed.zip", "stored blocks between coded ones", 49600},
      {"zeros.zip", "long runs of one byte", 300000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + ": " + row.shows);
    const Bytes bytes = load(testing_support::fixtures_dir() + "/zip/deflate64/" + row.file);
    ASSERT_FALSE(bytes.empty());
    auto reader = zip::Reader::open(bytes);
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    ASSERT_EQ(reader->entries().size(), 1u);
    const zip::Entry& entry = reader->entries().front();
    EXPECT_EQ(entry.method, zip::kDeflate64);
    EXPECT_EQ(entry.uncompressed_size, row.size);
    std::uint64_t chunks = 0;
    auto count = reader->read(entry, row.size, [&](std::span<const std::uint8_t>) {
      ++chunks;
      return Result<void>();
    });
    ASSERT_TRUE(count.ok()) << count.error().text();
    EXPECT_EQ(*count, row.size);
    // Bounded like the other methods: a limit below the size stops it.
    auto stopped = reader->read(entry, row.size - 1,
                                [](std::span<const std::uint8_t>) { return Result<void>(); });
    ASSERT_FALSE(stopped.ok());
    EXPECT_NE(stopped.error().text().find("expands past"), std::string::npos)
        << stopped.error().text();
  }
  const Bytes short_zip = load(testing_support::fixtures_dir() + "/zip/deflate64/short.zip");
  auto reader = zip::Reader::open(short_zip);
  ASSERT_TRUE(reader.ok());
  auto text = reader->read_all(reader->entries().front(), 41);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(std::string(text->begin(), text->end()), "Deflate64 short text, hello hello hello.\n");
}

// Bits for hand-made streams: values least significant bit first, Huffman
// codes most significant bit first.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) put((value >> i) & 1);
  }
  void code(std::uint32_t code, unsigned n) {
    for (unsigned i = n; i-- > 0;) put((code >> i) & 1);
  }
  // Fixed codes: literals 0-143 are 8 bits from 0x30, 256-279 7 bits from 0,
  // 280-287 8 bits from 0xC0; distances 5 bits.
  void literal(std::uint8_t byte) { code(0x30 + byte, 8); }
  void symbol(unsigned s) { s < 280 ? code(s - 256, 7) : code(0xC0 + (s - 280), 8); }
  Bytes done() const { return out_; }

 private:
  void put(unsigned bit) {
    if (used_ == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(bit << used_);
    used_ = (used_ + 1) % 8;
  }
  Bytes out_;
  unsigned used_ = 0;
};

// All the output of `stream`, fed `feed` bytes at a time into outputs of
// `out_size` bytes, or the error's text.
std::string inflate64(const Bytes& stream, std::size_t feed, std::size_t out_size, Bytes& out) {
  zip::deflate64::Decoder decoder("t");
  std::size_t at = 0;
  Bytes chunk(out_size);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    const std::size_t n = std::min(feed, stream.size() - at);
    auto step = decoder.step(std::span(stream.data() + at, n), chunk);
    if (!step.ok()) return step.error().text();
    at += step->consumed;
    out.insert(out.end(), chunk.begin(),
               chunk.begin() + static_cast<std::ptrdiff_t>(step->produced));
    if (step->finished) return "ok";
    if (step->consumed == 0 && step->produced == 0) return "ends early";
  }
  return "no progress";
}

// What 7-Zip does not write: length code 285 with its 16 extra bits, and
// the refusals of damaged streams. Fed one byte at a time into small
// outputs, so that every symbol is cut somewhere.
TEST(Deflate64, LongLengthsAndDamagedStreams) {
  // "ab", then 65,538 bytes from 2 back, then 1,000 from 1 back.
  BitWriter w;
  w.bits(1, 1);  // last block
  w.bits(1, 2);  // fixed codes
  w.literal('a');
  w.literal('b');
  w.symbol(285);
  w.bits(65535, 16);
  w.code(1, 5);  // distance 2
  w.symbol(285);
  w.bits(997, 16);
  w.code(0, 5);  // distance 1
  w.symbol(256);
  const Bytes long_lengths = w.done();
  for (auto [feed, out_size] : {std::pair<std::size_t, std::size_t>{1, 7}, {1 << 20, 1 << 16}}) {
    Bytes out;
    ASSERT_EQ(inflate64(long_lengths, feed, out_size, out), "ok");
    ASSERT_EQ(out.size(), 2u + 65538u + 1000u);
    EXPECT_EQ(out[65538], 'a');
    EXPECT_EQ(out[65539], 'b');
    EXPECT_EQ(out.back(), out[65539]);
    EXPECT_EQ(out[65540], 'b');
  }

  struct Bad {
    const char* name;
    Bytes stream;
    std::string text;
  };
  BitWriter far;
  far.bits(1, 1);
  far.bits(1, 2);
  far.literal('a');
  far.symbol(257);
  far.code(30, 5);
  far.bits(0, 14);  // 32,769 back, one byte written
  far.symbol(256);
  BitWriter reserved;
  reserved.bits(1, 1);
  reserved.bits(3, 2);
  BitWriter stored;
  stored.bits(1, 1);
  stored.bits(0, 2);
  stored.bits(0, 5);
  stored.bits(5, 16);
  stored.bits(5, 16);  // not the complement
  BitWriter cut;
  cut.bits(1, 1);
  cut.bits(1, 2);
  cut.literal('a');
  const Bad bad[] = {
      {"distance before the start", far.done(),
       "damaged deflate64 data in t: distance too far back"},
      {"block type 3", reserved.done(), "damaged deflate64 data in t: invalid block header"},
      {"stored length", stored.done(), "damaged deflate64 data in t: invalid block header"},
      {"no end of block", cut.done(), "ends early"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Bytes out;
    const std::string got = inflate64(b.stream, 1, 64, out);
    EXPECT_TRUE(got.ends_with(b.text)) << got;
  }
}

}  // namespace zip_reader_test
