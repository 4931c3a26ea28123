// Importing a plain-text novel: content_hash + read_txt over a generated GBK
// novel of TL_BENCH_TXT_MIB MiB (default 100), and the whole import with the
// store, beside `iconv -f GBK -t UTF-8` plus `sha256sum` of the same file,
// run as subprocesses in the same run. The
// peak resident size of a process that reads the file and imports it is
// reported against the file's size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/child_peak.h"
#include "core/ebook/ebook.h"
#include "core/ebook/import.h"
#include "core/ebook/txt.h"
#include "core/store/store.h"
#include "core/util/process.h"

namespace ebook_txt_bench {

// Read without zero-filling first, as a caller that owns the bytes would.
std::span<const std::uint8_t> read_file(const std::string& path) {
  std::error_code ec;
  const std::size_t size = std::filesystem::file_size(path, ec);
  auto* bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size).release();
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(size));
  return {bytes, size};
}

std::size_t import(std::span<const std::uint8_t> bytes) {
  const std::string hash = ebook::content_hash(bytes);
  const ebook::ParsedBook book = ebook::txt::read_txt(bytes);
  benchmark::DoNotOptimize(hash);
  return book.chapters.size();
}

// A re-run of this program with TL_BENCH_TXT_CHILD set only imports that file
// and exits, before main, so its peak size is the import's alone.
const bool kIsChild = [] {
  const char* path = std::getenv("TL_BENCH_TXT_CHILD");
  if (path == nullptr) return false;
  const auto bytes = read_file(path);
  std::_Exit(import(bytes) > 0 ? 0 : 1);
}();

struct Novel {
  std::filesystem::path path;
  std::vector<std::uint8_t> bytes;
  ~Novel() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path.parent_path(), ec);
  }
};

// Sentences in GBK, made once by iconv from a few UTF-8 lines; the novel is
// random lines of them with a chapter heading every 150 lines.
const Novel& novel() {
  static Novel n;
  if (!n.bytes.empty()) return n;
  const char* mib_text = std::getenv("TL_BENCH_TXT_MIB");
  const std::size_t target = (mib_text ? std::strtoull(mib_text, nullptr, 10) : 100) << 20;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessaloom-txt-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto phrases_utf8 = dir / "phrases.txt";
  std::ofstream(phrases_utf8) << "第\n章\n"
                                 "清晨的雾气还没有散去，李明背着行囊走出了村口。\n"
                                 "他回头望了一眼熟悉的老槐树，树下的石凳上坐着他的母亲。\n"
                                 "“路上小心，到了城里记得写信回来。”\n"
                                 "过了河便是连绵的群山，山路崎岖，两旁长满了松树和竹子。\n"
                                 "风吹过的时候，竹叶沙沙作响，好像有人在低声说话。\n"
                                 "傍晚时分，他在半山腰找到一座破旧的山神庙。\n"
                                 "夜里下起了雨，雨点打在瓦片上，发出清脆的声音。\n"
                                 "城门口人来人往，有挑着担子的小贩，也有骑着马的官差。\n"
                                 "他把这些话一一记在心里，心想，明天就去书院看看吧。\n"
                                 "掌柜的笑了笑，说道：“客官，您这是从哪里来？”\n";
  const auto phrases_gbk = dir / "phrases.gbk";
  auto made = util::process::run(
      {"iconv", "-f", "UTF-8", "-t", "GBK", phrases_utf8.string(), "-o", phrases_gbk.string()},
      std::chrono::seconds(30));
  if (!made.ok() || made->exit_code != 0) return n;
  std::vector<std::string> lines;
  {
    std::ifstream in(phrases_gbk, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string di = lines[0], zhang = lines[1];
  lines.erase(lines.begin(), lines.begin() + 2);
  std::mt19937 random(42);
  std::string text;
  text.reserve(target + 4096);
  for (std::size_t line = 0, chapter = 0; text.size() < target; ++line) {
    if (line % 150 == 0)
      text +=
          di + std::to_string(++chapter) + zhang + " " + lines[random() % lines.size()] + "\r\n";
    for (int k = 3 + random() % 5; k > 0; --k) text += lines[random() % lines.size()];
    text += "\r\n";
  }
  n.path = dir / "novel.txt";
  std::ofstream(n.path, std::ios::binary) << text;
  n.bytes.assign(text.begin(), text.end());
  return n;
}

void BM_TxtImport(benchmark::State& state) {
  const Novel& n = novel();
  if (n.bytes.empty()) return state.SkipWithError("iconv could not make the GBK novel");
  for (auto _ : state) benchmark::DoNotOptimize(import(n.bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n.bytes.size()));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const double peak =
      bench_support::child_peak_mib({}, {self}, {"TL_BENCH_TXT_CHILD=" + n.path.string()});
  const double file_mib = n.bytes.size() / 1048576.0;
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_x_file"] = peak / file_mib;
}

// The whole import as the command runs it: hash, format, reader, the bounds,
// then the feed and every chapter stored (full-text index included) in a
// fresh database, which is made outside the timing.
void BM_TxtImportStored(benchmark::State& state) {
  const Novel& n = novel();
  if (n.bytes.empty()) return state.SkipWithError("iconv could not make the GBK novel");
  const auto root = n.path.parent_path() / "store";
  std::uint64_t chapters = 0;
  std::uint64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    auto pool = store::open(root / "velthorn.db");
    if (!pool.ok()) return state.SkipWithError(pool.error().text().c_str());
    state.ResumeTiming();
    auto imported = ebook::import_book(*pool, root / "ebooks", ebook::kStoredEbookOrigin,
                                       "novel.txt", n.bytes, std::nullopt);
    state.PauseTiming();
    if (!imported.ok()) return state.SkipWithError(imported.error().text().c_str());
    chapters = imported->chapters;
    stored = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
      if (entry.is_regular_file(ec)) stored += entry.file_size(ec);
    state.ResumeTiming();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n.bytes.size()));
  state.counters["file_MiB"] = n.bytes.size() / 1048576.0;
  state.counters["chapters"] = static_cast<double>(chapters);
  state.counters["stored_MiB"] = stored / 1048576.0;
}

// The peer: the same file decoded by glibc's iconv and hashed by coreutils.
void BM_IconvPlusSha256sum(benchmark::State& state) {
  const Novel& n = novel();
  if (n.bytes.empty()) return state.SkipWithError("iconv could not make the GBK novel");
  const std::string file = n.path.string();
  for (auto _ : state) {
    auto decoded = util::process::run(
        {"iconv", "-f", "GBK", "-t", "UTF-8", file, "-o", "/dev/null"}, std::chrono::minutes(5));
    auto hashed = util::process::run({"sha256sum", file}, std::chrono::minutes(5));
    if (!decoded.ok() || decoded->exit_code != 0 || !hashed.ok() || hashed->exit_code != 0)
      return state.SkipWithError("iconv or sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n.bytes.size()));
  state.counters["iconv_peak_MiB"] = bench_support::child_peak_mib(
      {}, {"iconv", "-f", "GBK", "-t", "UTF-8", file, "-o", "/dev/null"});
}

BENCHMARK(BM_TxtImport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TxtImportStored)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IconvPlusSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ebook_txt_bench
