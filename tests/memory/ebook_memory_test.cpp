#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "core/ebook/ebook.h"
#include "core/ebook/import.h"
#include "core/feed/sanitize.h"
#include "core/store/store.h"
#include "tests/support/hostile_books.h"
#include "tests/support/temp_dir.h"

namespace memory_ebook_test {

namespace {

constexpr std::string_view kOrigin = "http://ebook.test";

// A kB figure of /proc/self/status ("VmRSS:", "VmHWM:").
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

// The growth of the peak resident memory while `work` runs in a child
// process of its own, in KiB; -1 when `work` answers false or the child fails.
long peak_growth_kib(const std::function<bool()>& work) {
  int report[2];
  if (pipe(report) != 0) return -1;
  malloc_trim(0);
  const pid_t pid = fork();
  if (pid == 0) {
    const long start = status_kib("VmRSS:");
    const bool ok = work();
    const long growth = status_kib("VmHWM:") - start;
    _exit(ok && write(report[1], &growth, sizeof growth) == sizeof growth ? 0 : 1);
  }
  close(report[1]);
  long growth_kib = -1;
  const bool got = read(report[0], &growth_kib, sizeof growth_kib) == sizeof growth_kib;
  close(report[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got)
    return -1;
  return growth_kib;
}

// Each "<img>" comes out of the sanitiser seven times longer, and a 7.7 MB
// book of a 250 MB chapter of them (deflated a thousandfold, beside stored
// random bytes that lift the expansion budget) took 3.6 GB before it was
// refused for what it kept. Each way through the sanitiser, and the import,
// now stops once the output passes its limit: the peak grows by the input
// and about the limit, not by the output the markup would make.
TEST(SanitizerOutputMemoryTest, MarkupThatGrowsStopsAtItsLimit) {
  constexpr std::size_t kInput = std::size_t{24} << 20;
  const auto times = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) out += unit;
    return out;
  };
  const std::string images = times("<img>", kInput);
  const std::string fostered = "<table>" + images;
  const std::string ampersands = "<table>" + std::string(kInput, '&');
  const auto book = testing_support::hostile::image_chapter(kInput, 256 << 10);
  const testing_support::TempDir dir;
  const struct {
    const char* name;
    std::function<bool()> work;
    std::size_t limit;  // of the output
  } rows[] = {
      {"images, streamed",
       [&] { return !feed::sanitize::sanitize_html_within(images, std::nullopt, kInput); }, kInput},
      {"images in a table, rewritten for the tree",
       [&] { return !feed::sanitize::sanitize_html_within(fostered, std::nullopt, kInput); },
       kInput},
      {"ampersands in a table, the tree",
       [&] { return !feed::sanitize::sanitize_html_within(ampersands, std::nullopt, kInput); },
       kInput},
      {"a book of a chapter of images",
       [&] {
         auto pool = store::open(dir.path() / "velthorn.db");
         if (!pool.ok()) return false;
         auto r = ebook::import_book(*pool, dir.path() / "ebooks", kOrigin, "images.epub", book,
                                     std::nullopt);
         return !r.ok() && r.error().text() == ebook::content_too_large(book.size()).text();
       },
       static_cast<std::size_t>(ebook::kept_limit(book.size()))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const long growth_kib = peak_growth_kib(row.work);
    ASSERT_GE(growth_kib, 0) << "not refused";
    RecordProperty(row.name, std::to_string(growth_kib));
    // The input (a copy or two of it on the tree's way, and the tree) and
    // the output up to its limit; seven times the input before.
    EXPECT_LT(growth_kib * 1024, 3 * kInput + 2 * row.limit + (16 << 20)) << growth_kib << " KiB";
  }
}

// A Kindle novel of 16 MiB of text took 135 MiB beyond what the process held
// (60 MiB: 480 MB in all, 21 s): the document went to the sanitiser's tree,
// the image pass doubled its buffer, and the chapter was bound as a copy and
// then rewritten to mark it read. One import in a child of its own, its peak
// growth measured against the text.
TEST(MobiImportMemoryTest, KindleNovelPeaksAtAFewTimesItsText) {
  constexpr std::size_t kText = std::size_t{16} << 20;
  const auto book = testing_support::hostile::mobi_novel(kText);
  const testing_support::TempDir dir;
  const long growth_kib = peak_growth_kib([&] {
    auto pool = store::open(dir.path() / "velthorn.db");
    if (!pool.ok()) return false;
    auto r =
        ebook::import_book(*pool, dir.path() / "ebooks", kOrigin, "novel.mobi", book, std::nullopt);
    return r.ok() && r->chapters == 1;
  });
  ASSERT_GE(growth_kib, 0) << "the import failed";
  // At most the text and its sanitised copy, or the stored HTML and plain
  // text with SQLite's row of both, and its page cache: 95 MiB here, 135
  // before.
  RecordProperty("peak_growth_kib", std::to_string(growth_kib));
  EXPECT_LT(growth_kib * 1024, 5 * kText + (32 << 20)) << growth_kib << " KiB";
}

}  // namespace

}  // namespace memory_ebook_test
