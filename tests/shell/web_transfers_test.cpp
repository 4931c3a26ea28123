/*
 * Exercises the web shell's transfer helpers: receiving uploads into a directory, limiting
 * concurrent calls, offering files for download and building the header that names them. Upload
 * tests feed generated bodies through a sink while a simulated disk reports free space from what
 * has been written so far, so limits can be checked mid-transfer. Download tests use small real
 * files and look at whether they still exist after each step. Fixtures give each test its own
 * temporary directory, so no state passes from one test to another.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "shell/web/downloads.h"
#include "shell/web/uploads.h"
#include "shell/web/waiting_calls.h"
#include "tests/support/temp_dir.h"

namespace shell_web_transfers_test {
namespace {

using shell::web::BodySink;
using shell::web::Downloads;
using shell::web::Uploads;
using shell::web::WaitingCalls;

constexpr std::uint64_t kMiB = 1u << 20;

// A disk of `capacity` bytes that only the upload directory fills.
struct FakeDisk {
  std::uint64_t capacity;
  // Free space is recomputed from the files present on each call, so it shrinks as an upload is
  // written. A directory that can't be opened counts as empty, and overfilling gives 0 instead of
  // wrapping round.
  std::optional<std::uint64_t> operator()(const std::filesystem::path& dir) const {
    std::uint64_t used = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) used += e.file_size(ec);
    return used > capacity ? 0 : capacity - used;
  }
};

// A body of `size` bytes in 64 KiB pieces; `midway` runs once, half-way.
auto body_of(std::uint64_t size, std::function<void()> midway = {}) {
  return [size, midway](const BodySink& sink) {
    const std::string piece(64u << 10, 'u');
    for (std::uint64_t sent = 0; sent < size; sent += piece.size()) {
      // The half is rounded down to a whole piece so that `sent` hits it exactly: for 12 MiB,
      // `midway` runs once 6 MiB have been accepted and before the next piece goes out.
      if (midway && sent == (size / 2 / piece.size()) * piece.size()) midway();
      // The last piece is trimmed to the bytes remaining, and a refusal by the sink ends the body
      // with false.
      if (!sink(piece.data(), std::min<std::uint64_t>(piece.size(), size - sent))) return false;
    }
    return true;
  };
}

// A missing directory counts as 0 entries, because the error code keeps the iterator from
// throwing.
std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir, ec)) ++n;
  return n;
}

class UploadsTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  // Must stay below `dir_`, whose path it is built from; members are initialized in declaration
  // order.
  std::filesystem::path uploads_dir_ = dir_.path() / "uploads";
};

// The disk's margin holds against what arrives, not only what is declared:
// a chunked body and an upload beside another in flight both stop in time.
TEST_F(UploadsTest, TheFreeSpaceIsCheckedAsBytesArriveAndCountsUploadsInFlight) {
  // The 1024 MiB cap is far above every body here, so only the 24 MiB disk with its 4 MiB margin
  // can cause a refusal.
  Uploads uploads(uploads_dir_, 1024 * kMiB, 4 * kMiB, FakeDisk{24 * kMiB});
  std::filesystem::create_directories(uploads_dir_);

  // Chunked: no length to check first, so the bytes are the check.
  auto chunked = uploads.receive(std::nullopt, body_of(64 * kMiB));
  ASSERT_TRUE(chunked.refusal);
  EXPECT_EQ(chunked.refusal->status, 507);
  EXPECT_EQ(files_in(uploads_dir_), 0u) << "the cut-off file is removed";

  // Two uploads that each fit alone: the second is refused while the first
  // is still arriving, before a byte of it is read.
  std::optional<Uploads::Refusal> second;
  // At the half-way point 18 MiB are free and 6 MiB of the first upload are still to come. Less
  // the margin that leaves 8 MiB, too little for another 12; without counting the upload in
  // flight, 14 MiB would seem enough.
  auto first = uploads.receive(12 * kMiB, body_of(12 * kMiB, [&] {
                                 second = uploads.check(12 * kMiB);
                                 EXPECT_EQ(uploads.outstanding(), 6 * kMiB);
                               }));
  // The message is evaluated only on failure, when `refusal` is set, so the dereference is not
  // reached on success.
  EXPECT_FALSE(first.refusal) << first.refusal->text;
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 507);
  EXPECT_EQ(second->text,
            "磁盘空间不足，无法接收上传的文件 / Not enough disk space for the upload");
  EXPECT_EQ(uploads.outstanding(), 0u);
  EXPECT_EQ(std::filesystem::file_size(first.file.path), 12 * kMiB);
  EXPECT_EQ(std::filesystem::status(first.file.path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(UploadsTest, OverTheCapIsRefusedBeforeOrAtTheFirstByteOver) {
  Uploads uploads(uploads_dir_, 8 * kMiB, 0, FakeDisk{1024 * kMiB});
  bool read = false;
  // 5 GiB exceeds both the cap and the 1 GiB disk; expecting 413 means the cap takes precedence
  // over the space check.
  auto declared = uploads.receive(5ull << 30, [&](const BodySink&) {
    read = true;
    return true;
  });
  ASSERT_TRUE(declared.refusal);
  EXPECT_EQ(declared.refusal->status, 413);
  EXPECT_TRUE(declared.refusal->body_unread);
  EXPECT_FALSE(read) << "nothing of a body over the cap is read";

  std::uint64_t offered = 0;
  // `offered` grows only after the sink accepts a piece, so eight pieces reach exactly 8 MiB,
  // which is allowed, and the ninth is refused. The 64 MiB bound ends the loop even if the sink
  // never refuses.
  auto chunked = uploads.receive(std::nullopt, [&](const BodySink& sink) {
    const std::string piece(kMiB, 'c');
    while (offered < 64 * kMiB && sink(piece.data(), piece.size())) offered += piece.size();
    return offered >= 64 * kMiB;
  });
  ASSERT_TRUE(chunked.refusal);
  EXPECT_EQ(chunked.refusal->status, 413);
  EXPECT_EQ(offered, 8 * kMiB) << "reading stopped at the piece over the cap";
  EXPECT_TRUE(chunked.file.path.empty());
  EXPECT_EQ(files_in(uploads_dir_), 0u);

  // The body reports success after 1 of the 2 declared MiB, so the shortfall has to be noticed
  // from the byte count.
  auto cut = uploads.receive(2 * kMiB, body_of(kMiB));
  ASSERT_TRUE(cut.refusal);
  EXPECT_EQ(cut.refusal->text, "上传中断 / Upload cut off");
  EXPECT_EQ(files_in(uploads_dir_), 0u);
}

TEST(WaitingCallsTest, OneResourceTakesItsShareAndAllTogetherLeaveTheReserve) {
  WaitingCalls calls(2, 5);
  std::list<WaitingCalls::Seat> held;
  for (int i = 0; i < 2; ++i) held.push_back(*calls.take("wemp service"));
  EXPECT_FALSE(calls.take("wemp service")) << "the resource's share is taken";
  held.push_back(*calls.take("get_proxy"));
  held.push_back(*calls.take(""));
  held.push_back(*calls.take(""));
  // This name holds no seat yet, so only the total of five can refuse it.
  EXPECT_FALSE(calls.take("list_feeds")) << "the total is taken";
  EXPECT_EQ(calls.total(), 5u);
  // Destroying a seat gives it back, which lowers both the resource's count and the total.
  held.erase(held.begin());
  EXPECT_EQ(calls.held("wemp service"), 1u);
  // The returned seat is a temporary that dies with this statement, so the total goes from 4 to 5
  // and back to 4.
  EXPECT_TRUE(calls.take("wemp service"));
  EXPECT_EQ(calls.total(), 4u) << "the seat above was given back at once";
}

class DownloadsTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) {
    const auto path = dir_.path() / name;
    // The unnamed stream closes at the end of the statement, so all 7 bytes are written before the
    // path is returned.
    std::ofstream(path) << "archive";
    return path;
  }
  testing_support::TempDir dir_;
};

// An offer survives transfers that end short; the first whole one spends it
// and removes the file.
TEST_F(DownloadsTest, AnOfferLastsUntilATransferDeliversItWhole) {
  Downloads downloads(std::chrono::minutes(10));
  const auto path = file("export-a");
  const std::string id = downloads.offer(path, "a.tlbackup", true);
  EXPECT_EQ(id.size(), 32u);
  // Two short transfers leave the offer usable for the next `begin`; only the third, ended as
  // whole, removes the file.
  for (bool whole : {false, false, true}) {
    auto transfer = downloads.begin(id);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->size, 7u);
    ::close(transfer->fd);
    downloads.end(id, whole);
    EXPECT_EQ(std::filesystem::exists(path), !whole);
  }
  EXPECT_FALSE(downloads.begin(id));
  EXPECT_EQ(downloads.open(), 0u);
}

TEST_F(DownloadsTest, LapsedOrAbandonedOffersRemoveTheFilesTheyOwn) {
  const auto lapsed = file("lapsed");
  const auto open = file("open");
  const auto kept = file("kept");
  {
    // With a zero lifetime the offer has lapsed by the time of the sweep, without the test having
    // to wait.
    Downloads quick(std::chrono::milliseconds(0));
    const std::string id = quick.offer(lapsed, "x", true);
    quick.sweep();
    EXPECT_FALSE(std::filesystem::exists(lapsed)) << "a lapsed offer's file goes at the sweep";
    EXPECT_FALSE(quick.begin(id));
  }
  {
    // Ten minutes rules out lapsing, so it is the destructor at the end of this scope that removes
    // the owned file.
    Downloads downloads(std::chrono::minutes(10));
    downloads.offer(open, "x", true);
    downloads.offer(kept, "x", false);
  }
  EXPECT_FALSE(std::filesystem::exists(open)) << "an exit with the offer open";
  EXPECT_TRUE(std::filesystem::exists(kept)) << "not the offer's to remove";
}

TEST(ContentDispositionTest, NamesTravelAsAsciiAndAsUtf8) {
  // The plain name replaces unsuitable bytes one by one: the Chinese character is three UTF-8
  // bytes, so with the space it becomes four underscores. The extended form percent-encodes the
  // same bytes and loses nothing. Quotes and line breaks must not pass through raw, as they could
  // end the quoted name or the header.
  const std::pair<std::string, std::string> kCases[] = {
      {"tessaloom-backup.tlbackup",
       "attachment; filename=\"tessaloom-backup.tlbackup\"; "
       "filename*=UTF-8''tessaloom-backup.tlbackup"},
      {"书 1.epub", "attachment; filename=\"____1.epub\"; filename*=UTF-8''%E4%B9%A6%201.epub"},
      {"a\"b\\c;d%e\r\n",
       "attachment; filename=\"a_b_c_d_e__\"; "
       "filename*=UTF-8''a%22b%5Cc%3Bd%25e%0D%0A"},
  };
  for (const auto& [name, header] : kCases)
    EXPECT_EQ(shell::web::content_disposition(name), header) << name;
}

}  // namespace
}  // namespace shell_web_transfers_test
