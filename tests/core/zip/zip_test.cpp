/*
 * Checks zip::Writer by building archives in memory and having Python, unzip and, in one test,
 * zip::Reader read them back. The fixture's sink appends each block the writer hands it to one
 * string, and save() puts that string on disk for the outside programs to open. An archive is
 * therefore read only after finish() has succeeded. The refusal tests also look at what the writer
 * still accepts after a bad name or a failed sink, and the last test checks the DOS time
 * conversion without an archive.
 */
#include "core/zip/zip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/util/process.h"
#include "core/zip/reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_check.h"

namespace core_zip_zip_test {

namespace {

using nlohmann::json;

// 2024-02-29T13:45:17Z
constexpr std::int64_t kStamp = 1709214317;

class ZipWriterTest : public ::testing::Test {
 protected:
  // The sink captures the fixture, so a writer must not outlive its test, and a second writer in
  // the same test would append to the first one's bytes.
  zip::Writer writer() {
    return zip::Writer(
        [this](std::span<const std::uint8_t> b) -> Result<void> {
          // Calls are counted only while fail_at_ is set. With fail_at_ = 3, calls 1 and 2 are
          // stored; call 3 and every later one fail and store nothing.
          if (fail_at_ && ++calls_ >= fail_at_)
            return Error::io("write x: No space left on device");
          bytes_.append(reinterpret_cast<const char*>(b.data()), b.size());
          return error::ok();
        },
        kStamp);
  }

  std::string save() {
    const auto path = dir_ / "a.zip";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // another process opens it. A later save() overwrites it.
    std::ofstream(path, std::ios::binary) << bytes_;
    return path.string();
  }

  json python_reading() { return json::parse(testing_support::python_zip_reading(save())); }
  int unzip_test_status() { return testing_support::unzip_test_status(save()); }

  testing_support::TempDir dir_;
  std::string bytes_;
  // The 1-based number of the sink call at which failures begin; 0 lets every call through.
  int fail_at_ = 0;
  int calls_ = 0;
};

TEST_F(ZipWriterTest, EntriesReadBackWithNamesTimesAndContent) {
  auto zip = writer();
  const std::string big(300'000, 'x');
  ASSERT_TRUE(zip.add("新闻/2024-02-29-标题-1.md", "正文 text\n").ok());
  ASSERT_TRUE(zip.add("empty.txt", "").ok());
  ASSERT_TRUE(zip.add("dir/big.html", big).ok());
  ASSERT_TRUE(zip.finish().ok());
  EXPECT_LT(bytes_.size(), 10'000u);  // really deflated

  EXPECT_EQ(unzip_test_status(), 0);
  const json read = python_reading();
  EXPECT_TRUE(read["bad"].is_null());
  ASSERT_EQ(read["entries"].size(), 3u);
  const std::string names[] = {"新闻/2024-02-29-标题-1.md", "empty.txt", "dir/big.html"};
  const std::string texts[] = {"正文 text\n", "", big};
  for (int i = 0; i < 3; ++i) {
    const json& e = read["entries"][i];
    EXPECT_EQ(e["name"], names[i]);
    // 8 is Deflate, which add() uses even for the entry without content.
    EXPECT_EQ(e["method"], 8);
    EXPECT_EQ(e["utf8_flag"], true);
    // DOS times have two-second steps.
    EXPECT_EQ(e["date_time"], json::parse("[2024,2,29,13,45,16]"));
    EXPECT_EQ(e["text"], texts[i]);
  }
}

// Streamed entries, Stored and Deflate, fed in pieces: their CRCs and sizes follow in
// data descriptors and stand in the central directory, for every reader.
TEST_F(ZipWriterTest, StreamedEntriesReadBackStoredAndDeflated) {
  auto zip = writer();
  std::string random_bytes;
  // A fixed cycle of 26 letters, the same on every run: 7919 % 26 is 15, so it starts a, p, e. The
  // largest product, 199,999 * 7919, still fits an int.
  for (int i = 0; i < 200'000; ++i)
    random_bytes.push_back(static_cast<char>('a' + (i * 7919) % 26));
  const std::string text(500'000, 'y');
  // A null data stands for an entry that is begun and ended with no write between.
  struct Piece {
    const char* name;
    zip::Writer::Compression compression;
    const std::string* data;
  } pieces[] = {{"stored.bin", zip::Writer::Compression::kStored, &random_bytes},
                {"deflated.txt", zip::Writer::Compression::kDeflate, &text},
                {"empty", zip::Writer::Compression::kDeflate, nullptr}};
  for (const Piece& p : pieces) {
    ASSERT_TRUE(zip.begin_entry(p.name, p.compression).ok());
    // Another entry cannot start while one is open.
    EXPECT_FALSE(zip.add("x", "y").ok());
    const std::string data = p.data ? *p.data : std::string();
    // The 200,000 bytes go in as three full chunks and one of 3,392, the 500,000 as seven and one
    // of 41,248, so neither ends on a chunk boundary.
    for (std::size_t at = 0; at < data.size(); at += 65'536) {
      const std::string_view chunk = std::string_view(data).substr(at, 65'536);
      ASSERT_TRUE(zip.write_entry(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                            chunk.size()))
                      .ok());
    }
    ASSERT_TRUE(zip.end_entry().ok());
  }
  // A whole entry must still fit in after streamed ones. The count of four below also shows that
  // the refused "x" entries left no trace.
  ASSERT_TRUE(zip.add("after.md", "tail").ok());
  ASSERT_TRUE(zip.finish().ok());

  EXPECT_EQ(unzip_test_status(), 0);
  const json read = python_reading();
  EXPECT_TRUE(read["bad"].is_null());
  ASSERT_EQ(read["entries"].size(), 4u);
  EXPECT_EQ(read["entries"][0]["method"], 0);
  EXPECT_EQ(read["entries"][0]["text"], random_bytes);
  EXPECT_EQ(read["entries"][1]["method"], 8);
  EXPECT_EQ(read["entries"][1]["text"], text);
  EXPECT_EQ(read["entries"][2]["text"], "");
  EXPECT_EQ(read["entries"][3]["text"], "tail");

  auto ours = zip::Reader::open(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()));
  ASSERT_TRUE(ours.ok());
  auto stored = ours->read_all(*ours->find("stored.bin"), 1 << 20);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), random_bytes);
}

// The classic end record counts entries in 16 bits, at most 65,535, so 70,000 cannot be stated
// there.
TEST_F(ZipWriterTest, MoreEntriesThanTheClassicCountFieldHoldsUseZip64) {
  auto zip = writer();
  constexpr int kEntries = 70'000;
  for (int i = 0; i < kEntries; ++i)
    ASSERT_TRUE(zip.add("f/" + std::to_string(i), std::to_string(i)).ok());
  ASSERT_TRUE(zip.finish().ok());
  EXPECT_EQ(unzip_test_status(), 0);
  // With true as its second argument the helper answers a bare array of names, not the object with
  // "entries".
  const json names = json::parse(testing_support::python_zip_reading(save(), true));
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(names[kEntries - 1], "f/69999");
  // Python and unzip -t walk the directory without trusting the count; zipinfo reports it.
  auto info = util::process::run({"zipinfo", "-h", save()}, std::chrono::seconds(60));
  ASSERT_TRUE(info.ok());
  EXPECT_NE(info->out.find("number of entries: 70000"), std::string::npos) << info->out;
}

// With no entries the archive is just the end-of-central-directory record, which takes 22 bytes
// without a comment. A second finish() is refused.
TEST_F(ZipWriterTest, EmptyArchiveIsValid) {
  auto zip = writer();
  ASSERT_TRUE(zip.finish().ok());
  EXPECT_EQ(bytes_.size(), 22u);
  EXPECT_EQ(python_reading()["entries"], json::array());
  EXPECT_FALSE(zip.finish().ok());
}

TEST_F(ZipWriterTest, RefusedNamesLeaveTheArchiveUsable) {
  auto zip = writer();
  ASSERT_TRUE(zip.add("a.md", "1").ok());
  // A repeated name, an empty one, and one longer than the 65,535 bytes that the format's 16-bit
  // name length can state.
  for (const std::string& bad : {std::string("a.md"), std::string(), std::string(70'000, 'n')}) {
    auto r = zip.add(bad, "2");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(error::Kind::Zip)) << r.error().text();
  }
  EXPECT_EQ(zip.add("a.md", "x").error().text(), "duplicate entry name: a.md");
  ASSERT_TRUE(zip.add("b.md", "2").ok());
  ASSERT_TRUE(zip.finish().ok());
  EXPECT_EQ(zip.entry_count(), 2u);
  EXPECT_EQ(unzip_test_status(), 0);
}

// The first entry takes two sink calls, so the third is the first of the second entry. The sink's
// own error kind must reach the caller, and from then on neither add() nor finish() may succeed.
TEST_F(ZipWriterTest, SinkFailureEndsTheArchive) {
  fail_at_ = 3;  // the second entry's header
  auto zip = writer();
  ASSERT_TRUE(zip.add("a", "1").ok());
  auto r = zip.add("b", "2");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(error::Kind::Io));
  EXPECT_FALSE(zip.add("c", "3").ok());
  EXPECT_FALSE(zip.finish().ok());
}

// The date packs year - 1980, month and day; the time packs hour, minute and seconds / 2, so the
// 17 seconds of kStamp become 8. Times before 1980 clamp to its first day at midnight, and 1 << 40
// clamps to the last moment that fits, 2107-12-31 23:59:58.
TEST(ZipDosTimeTest, ClampsToTheFormatsRange) {
  struct Case {
    std::int64_t unix_seconds;
    std::uint16_t date, time;
  } cases[] = {
      {kStamp, (44 << 9) | (2 << 5) | 29, (13 << 11) | (45 << 5) | 8},
      {0, (0 << 9) | (1 << 5) | 1, 0},
      {-5, (0 << 9) | (1 << 5) | 1, 0},
      {1LL << 40, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    const zip::DosTime t = zip::dos_time(c.unix_seconds);
    EXPECT_EQ(t.date, c.date);
    EXPECT_EQ(t.time, c.time);
  }
}

}  // namespace

}  // namespace core_zip_zip_test
