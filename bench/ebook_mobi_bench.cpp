// PalmDOC decompression of a generated MOBI book of TL_BENCH_MOBI_MIB MiB of
// text (default 32), beside libmobi's `mobitool -d` (libmobi-tools), which
// decompresses the same file's text and writes it out, in the same run. The
// peer is skipped when mobitool is not installed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ebook/mobi.h"
#include "core/util/process.h"
#include "tests/support/hostile_books.h"

namespace ebook_mobi_bench {

constexpr std::size_t kRecordText = 4096;

using testing_support::hostile::put16;
using testing_support::hostile::put32;

// A greedy PalmDOC compressor: back references of 3 to 10 bytes within the
// record, space pairs, and literal runs for the bytes that need them.
std::string palmdoc_compress(std::string_view text) {
  std::string out;
  std::vector<int> last(1 << 16, -1);
  auto key = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) << 8 ^
            static_cast<unsigned char>(text[i + 1]) << 4 ^
            static_cast<unsigned char>(text[i + 2])) &
           0xFFFF;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (i + 3 <= text.size()) {
      const int candidate = last[key(i)];
      last[key(i)] = static_cast<int>(i);
      if (candidate >= 0 && i - candidate <= 2047) {
        std::size_t length = 0;
        while (length < 10 && i + length < text.size() &&
               text[candidate + length] == text[i + length])
          ++length;
        if (length >= 3) {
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
    if (c == ' ' && next >= 0x40 && next <= 0x7F) {
      out += static_cast<char>(text[i + 1] ^ 0x80);
      i += 2;
    } else if (c == 0 || (c >= 0x09 && c <= 0x7F)) {
      out += static_cast<char>(c);
      ++i;
    } else {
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

const Book& book() {
  static Book b;
  if (!b.file.empty()) return b;
  const char* mib_text = std::getenv("TL_BENCH_MOBI_MIB");
  const std::size_t target = (mib_text ? std::strtoull(mib_text, nullptr, 10) : 32) << 20;
  static const char* kWords[] = {"river",   "mountain", "the",  "of",   "lantern", "quiet",
                                 "road",    "and",      "山路", "渡口", "城墙",    "雨夜",
                                 "morning", "letter",   "a",    "old"};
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
  put16(r0, 8, static_cast<std::uint32_t>(compressed.size()));
  put16(r0, 10, kRecordText);
  r0.replace(16, 4, "MOBI");
  put32(r0, 20, 232);
  put32(r0, 24, 2);
  put32(r0, 28, 65001);
  put32(r0, 32, 1);
  put32(r0, 36, 6);
  for (std::size_t at = 40; at < 80; at += 4) put32(r0, at, 0xFFFFFFFF);
  put32(r0, 80, static_cast<std::uint32_t>(compressed.size() + 1));
  put32(r0, 84, 16 + 232);
  put32(r0, 88, 5);
  put32(r0, 104, 6);
  put32(r0, 108, 0xFFFFFFFF);
  r0.replace(16 + 232, 5, "Bench");
  std::string eof = "\xE9\x8E\r\n";

  const std::size_t count = compressed.size() + 2;
  std::string file(78 + 8 * count + 2, '\0');
  file.replace(0, 5, "Bench");
  file.replace(60, 8, "BOOKMOBI");
  put16(file, 76, static_cast<std::uint32_t>(count));
  std::size_t at = file.size();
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
  std::ofstream(b.dir / "bench.mobi", std::ios::binary) << b.file;
  return b;
}

void BM_PalmDocDecompress(benchmark::State& state) {
  const Book& b = book();
  const auto* data = reinterpret_cast<const std::uint8_t*>(b.file.data());
  std::size_t out = 0;
  for (auto _ : state) {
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
    if (!run.ok()) return state.SkipWithError("mobitool not installed (libmobi-tools)");
    if (run->exit_code != 0) return state.SkipWithError("mobitool failed");
  }
  std::error_code ec;
  const auto written = std::filesystem::file_size(b.dir / "out" / "bench.rawml", ec);
  if (ec || written != b.text_bytes) return state.SkipWithError("mobitool wrote other text");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.text_bytes));
}

BENCHMARK(BM_PalmDocDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MobitoolDump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ebook_mobi_bench
