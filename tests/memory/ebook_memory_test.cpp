#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "core/ebook/import.h"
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

// A Kindle novel of 16 MiB of text took 135 MiB beyond what the process held
// (60 MiB: 480 MB in all, 21 s): the document went to the sanitiser's tree,
// the image pass doubled its buffer, and the chapter was bound as a copy and
// then rewritten to mark it read. One import in a child of its own, its peak
// growth measured against the text.
TEST(MobiImportMemoryTest, KindleNovelPeaksAtAFewTimesItsText) {
  constexpr std::size_t kText = std::size_t{16} << 20;
  const auto book = testing_support::hostile::mobi_novel(kText);
  const testing_support::TempDir dir;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  malloc_trim(0);
  const pid_t pid = fork();
  if (pid == 0) {
    const long start = status_kib("VmRSS:");
    auto pool = store::open(dir.path() / "velthorn.db");
    bool ok = pool.ok();
    if (ok) {
      auto r = ebook::import_book(*pool, dir.path() / "ebooks", kOrigin, "novel.mobi", book,
                                  std::nullopt);
      ok = r.ok() && r->chapters == 1;
    }
    const long growth = status_kib("VmHWM:") - start;
    _exit(ok && write(report[1], &growth, sizeof growth) == sizeof growth ? 0 : 1);
  }
  close(report[1]);
  long growth_kib = -1;
  const bool got = read(report[0], &growth_kib, sizeof growth_kib) == sizeof growth_kib;
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && got) << "the import failed";
  // At most the text and its sanitised copy, or the stored HTML and plain
  // text with SQLite's row of both, and its page cache: 95 MiB here, 135
  // before.
  RecordProperty("peak_growth_kib", std::to_string(growth_kib));
  EXPECT_LT(growth_kib * 1024, 5 * kText + (32 << 20)) << growth_kib << " KiB";
}

}  // namespace

}  // namespace memory_ebook_test
