// PalmDOC decompression of a generated MOBI book of TL_BENCH_MOBI_MIB MiB of
// text (default 32), beside libmobi's `mobitool -d` (libmobi-tools), which
// decompresses the same file's text and writes it out, in the same run. The
// peer is skipped when mobitool is not installed. The whole import of a
// novel as a Kindle writer makes it (TL_BENCH_MOBI_NOVEL_MIB MiB of text,
// default 60) into a fresh store, timed, and its peak memory in a process of
// its own beside the file's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/child_peak.h"
#include "core/ebook/import.h"
#include "core/ebook/mobi.h"
#include "core/store/store.h"
#include "core/util/process.h"
#include "tests/support/hostile_books.h"

namespace ebook_mobi_bench {

// Text is cut by bytes before compression, so a cut may fall inside a Chinese character; the
// checks below compare byte lengths, which such a cut doesn't change.
constexpr std::size_t kRecordText = 4096;

using testing_support::hostile::put16;
using testing_support::hostile::put32;

using testing_support::hostile::palmdoc_compress;

// The whole file is kept in memory, with the place of each text record, so decompression can be
// timed without parsing headers; the copy in dir is for mobitool.
struct Book {
  std::filesystem::path dir;
  std::string file;
  std::vector<std::pair<std::size_t, std::size_t>> records;  // text records: offset, size
  std::size_t text_bytes = 0;
  ~Book() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and kept until exit, when the destructor removes the directory. A
// non-empty file marks it as built.
const Book& book() {
  static Book b;
  if (!b.file.empty()) return b;
  const char* mib_text = std::getenv("TL_BENCH_MOBI_MIB");
  // The default is 32 << 20 = 33,554,432 bytes. The loop stops after the paragraph that reaches
  // it, so the true length is taken from the finished text.
  const std::size_t target = (mib_text ? std::strtoull(mib_text, nullptr, 10) : 32) << 20;
  static const char* kWords[] = {"river",   "mountain", "the",  "of",   "lantern", "quiet",
                                 "road",    "and",      "山路", "渡口", "城墙",    "雨夜",
                                 "morning", "letter",   "a",    "old"};
  // The fixed seed gives the same text on every run, which keeps figures comparable.
  std::mt19937 random(7);
  std::string text = "<html><body>";
  while (text.size() < target) {
    text += "<p>";
    for (int k = 8 + random() % 24; k > 0; --k) text.append(kWords[random() % 16]).append(" ");
    text += "</p>\n";
  }
  text += "</body></html>";
  b.text_bytes = text.size();

  std::vector<std::string> compressed;
  for (std::size_t at = 0; at < text.size(); at += kRecordText)
    compressed.push_back(palmdoc_compress(std::string_view(text).substr(at, kRecordText)));
  // Record 0: the PalmDOC header, a MOBI header of 232 bytes with no
  // trailing entries, and the full name.
  std::string r0(16 + 232 + 8, '\0');
  put16(r0, 0, 2);
  put32(r0, 4, static_cast<std::uint32_t>(text.size()));
  // This field has 16 bits. The default text makes 8,193 records of up to 4,096 bytes; 65,535
  // records would be reached just short of 256 MiB.
  put16(r0, 8, static_cast<std::uint32_t>(compressed.size()));
  put16(r0, 10, kRecordText);
  r0.replace(16, 4, "MOBI");
  put32(r0, 20, 232);
  put32(r0, 24, 2);
  put32(r0, 28, 65001);
  put32(r0, 32, 1);
  put32(r0, 36, 6);
  for (std::size_t at = 40; at < 80; at += 4) put32(r0, at, 0xFFFFFFFF);
  // The first record after the text: text fills records 1 to compressed.size(), so this is the
  // index of the closing record added last.
  put32(r0, 80, static_cast<std::uint32_t>(compressed.size() + 1));
  // Offset 248 and length 5 must match where "Bench" is written below.
  put32(r0, 84, 16 + 232);
  put32(r0, 88, 5);
  put32(r0, 104, 6);
  put32(r0, 108, 0xFFFFFFFF);
  r0.replace(16 + 232, 5, "Bench");
  std::string eof = "\xE9\x8E\r\n";

  // Record 0 and the closing record come on top of the text. With 8,193 text records the count is
  // 8,195, the table takes 65,560 bytes, and record 0 starts at 78 + 65,560 + 2 = 65,640.
  const std::size_t count = compressed.size() + 2;
  std::string file(78 + 8 * count + 2, '\0');
  file.replace(0, 5, "Bench");
  file.replace(60, 8, "BOOKMOBI");
  put16(file, 76, static_cast<std::uint32_t>(count));
  std::size_t at = file.size();
  // Each call advances `at` by the record's size, so calls must follow index order, and the
  // records must be appended below in that same order, or the table points at the wrong bytes.
  auto add = [&](std::size_t i, const std::string& record) {
    put32(file, 78 + 8 * i, static_cast<std::uint32_t>(at));
    put32(file, 78 + 8 * i + 4, static_cast<std::uint32_t>(2 * i));
    at += record.size();
  };
  add(0, r0);
  for (std::size_t i = 0; i < compressed.size(); ++i) add(i + 1, compressed[i]);
  add(count - 1, eof);
  file += r0;
  std::size_t offset = file.size();
  for (const auto& record : compressed) {
    b.records.emplace_back(offset, record.size());
    file += record;
    offset += record.size();
  }
  file += eof;
  b.file = std::move(file);
  b.dir = std::filesystem::temp_directory_path() /
          ("tessaloom-mobi-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(b.dir);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // mobitool opens it.
  std::ofstream(b.dir / "bench.mobi", std::ios::binary) << b.file;
  return b;
}

void BM_PalmDocDecompress(benchmark::State& state) {
  const Book& b = book();
  const auto* data = reinterpret_cast<const std::uint8_t*>(b.file.data());
  std::size_t out = 0;
  for (auto _ : state) {
    // Reset on each pass, so the length check after the loop covers the last pass and stays out of
    // the timing.
    out = 0;
    for (const auto& [offset, size] : b.records) {
      const auto text = ebook::mobi::palmdoc_decompress({data + offset, size});
      out += text.size();
      benchmark::DoNotOptimize(text.data());
    }
  }
  if (out != b.text_bytes) return state.SkipWithError("decompressed text differs in length");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.text_bytes));
  state.counters["compressed_MiB"] = b.file.size() / 1048576.0;
}

// The peer reads the same file and writes its decompressed text (the rawml).
void BM_MobitoolDump(benchmark::State& state) {
  const Book& b = book();
  const std::string file = (b.dir / "bench.mobi").string();
  const std::string out_dir = (b.dir / "out").string();
  std::filesystem::create_directories(out_dir);
  for (auto _ : state) {
    auto run = util::process::run({"mobitool", "-d", "-o", out_dir, file}, std::chrono::minutes(5));
    // A run that gives no result is reported as a missing tool; a tool that ran and failed is told
    // apart by its exit code.
    if (!run.ok()) return state.SkipWithError("mobitool not installed (libmobi-tools)");
    if (run->exit_code != 0) return state.SkipWithError("mobitool failed");
  }
  std::error_code ec;
  // A missing output file sets ec instead of throwing, and so ends in the same error as a wrong
  // length.
  const auto written = std::filesystem::file_size(b.dir / "out" / "bench.rawml", ec);
  if (ec || written != b.text_bytes) return state.SkipWithError("mobitool wrote other text");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.text_bytes));
}

// The novel's import into a fresh store under `root`.
bool import_novel(const std::filesystem::path& root, std::span<const std::uint8_t> bytes) {
  auto pool = store::open(root / "velthorn.db");
  if (!pool.ok()) return false;
  auto imported = ebook::import_book(*pool, root / "ebooks", ebook::kStoredEbookOrigin,
                                     "novel.mobi", bytes, std::nullopt);
  // The generated novel must come out as one chapter; another count fails the import even when the
  // store accepted it.
  return imported.ok() && imported->chapters == 1;
}

// A re-run of this program with TL_BENCH_MOBI_CHILD set (a file, then a
// directory for the store) only imports that file and exits, before main,
// so its peak size is the import's alone.
const bool kIsChild = [] {
  const char* asked = std::getenv("TL_BENCH_MOBI_CHILD");
  if (asked == nullptr) return false;
  const std::string_view both = asked;
  // The first colon separates the two paths, so the file's path can't contain one.
  const std::size_t colon = both.find(':');
  const std::filesystem::path file(both.substr(0, colon));
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(file));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The exit code is what child_peak_mib judges the run by: anything but 0 makes the peak -1.
  // _Exit also skips the static destructors.
  std::_Exit(import_novel(both.substr(colon + 1), bytes) ? 0 : 1);
}();

struct Novel {
  std::filesystem::path dir;
  std::vector<std::uint8_t> bytes;
  std::size_t text_bytes = 0;
  ~Novel() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const Novel& novel() {
  static Novel n;
  if (!n.bytes.empty()) return n;
  const char* mib_text = std::getenv("TL_BENCH_MOBI_NOVEL_MIB");
  n.text_bytes = (mib_text ? std::strtoull(mib_text, nullptr, 10) : 60) << 20;
  n.bytes = testing_support::hostile::mobi_novel(n.text_bytes);
  n.dir = std::filesystem::temp_directory_path() /
          ("tessaloom-mobi-novel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(n.dir);
  // The timed import reads the bytes in memory; this copy is for the child process, which has to
  // load the book itself.
  std::ofstream(n.dir / "novel.mobi", std::ios::binary)
      .write(reinterpret_cast<const char*>(n.bytes.data()),
             static_cast<std::streamsize>(n.bytes.size()));
  return n;
}

void BM_MobiNovelImport(benchmark::State& state) {
  const Novel& n = novel();
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // Each import needs an empty store, and removing the old one must not count as import time.
    std::filesystem::remove_all(n.dir / "store", ec);
    state.ResumeTiming();
    if (!import_novel(n.dir / "store", n.bytes)) return state.SkipWithError("import failed");
  }
  std::error_code ec;
  std::filesystem::remove_all(n.dir / "store", ec);
  // The link is resolved here because the child is started through GNU time, where /proc/self/exe
  // would name that program instead.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The empty body is never called, since a command is given. A failed child shows as a peak_MiB
  // of -1.
  const double peak =
      bench_support::child_peak_mib({}, {self},
                                    {"TL_BENCH_MOBI_CHILD=" + (n.dir / "novel.mobi").string() +
                                     ":" + (n.dir / "child-store").string()});
  std::filesystem::remove_all(n.dir / "child-store", ec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n.text_bytes));
  state.counters["file_MiB"] = n.bytes.size() / 1048576.0;
  state.counters["text_MiB"] = n.text_bytes / 1048576.0;
  state.counters["peak_MiB"] = peak;
}

BENCHMARK(BM_PalmDocDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MobitoolDump)->Unit(benchmark::kMillisecond)->UseRealTime();
// One fixed pass, where the library would otherwise choose the number of imports itself.
BENCHMARK(BM_MobiNovelImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace ebook_mobi_bench
