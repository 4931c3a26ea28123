// The EPUB reader over a generated book of 2,000 chapters (about 6 KB of HTML
// each, with headings, links and images) and 500 images, written with our ZIP
// writer; TL_BENCH_EPUB_CHAPTERS, set by the CTest smoke run, lowers the
// chapter count (images stay a quarter of it). The peers, in the same run:
// Info-ZIP's `unzip -p book.epub >/dev/null` in a subprocess, and our
// sanitiser over the same chapter bodies; the reader does both jobs and
// more, so the goal is at most 1.5 times their sum.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/ebook/epub.h"
#include "core/feed/sanitize.h"
#include "core/util/process.h"
#include "core/zip/zip.h"

namespace ebook_epub_bench {

constexpr const char* kBase = "http://ebook.localhost/0123456789abcdef";

int chapter_count() {
  const char* text = std::getenv("TL_BENCH_EPUB_CHAPTERS");
  const long n = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return n > 0 && n < 2000 ? static_cast<int>(n) : 2000;
}

struct Book {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> bodies;  // what the reader cuts out of each chapter
  std::filesystem::path file;
};

std::string paragraph(std::mt19937& random) {
  static const char* kWords[] = {"loom",   "warp", "weft",   "shuttle", "reed",
                                 "heddle", "beam", "thread", "pattern", "cloth",
                                 "织布",   "纱线", "the",    "and",     "of"};
  std::string p = "<p class=\"body\">";
  for (int w = 0; w < 60; ++w) {
    p += kWords[random() % std::size(kWords)];
    p += w % 13 == 12 ? ". " : " ";
  }
  return p + "</p>\n";
}

const Book& book() {
  static const Book made = [] {
    Book b;
    const int chapters = chapter_count();
    const int images = std::max(1, chapters / 4);
    std::mt19937 random(7);
    std::string manifest, spine, nav;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < images; ++i) {
      std::string image(4096, '\0');
      for (char& c : image) c = static_cast<char>(random());
      files.emplace_back("OEBPS/Images/img" + std::to_string(i) + ".png", std::move(image));
      manifest += "<item id=\"img" + std::to_string(i) + "\" href=\"Images/img" +
                  std::to_string(i) + ".png\" media-type=\"image/png\"/>\n";
    }
    for (int i = 0; i < chapters; ++i) {
      const std::string n = std::to_string(i);
      std::string body = "<h1 id=\"c" + n + "\">Chapter " + n + "</h1>\n";
      while (body.size() < 6000) {
        body += paragraph(random);
        if (random() % 3 == 0)
          body += "<figure><img src=\"../Images/img" + std::to_string(random() % images) +
                  ".png\" alt=\"figure\"/></figure>\n";
        if (random() % 4 == 0)
          body +=
              "<p><a href=\"c" + std::to_string(random() % chapters) + ".xhtml#c\">see</a></p>\n";
      }
      b.bodies.push_back(body);
      files.emplace_back("OEBPS/Text/c" + n + ".xhtml",
                         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html "
                         "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>c" +
                             n +
                             "</title><link rel=\"stylesheet\" href=\"../s.css\"/></head>\n<body>" +
                             body + "</body></html>");
      manifest += "<item id=\"c" + n + "\" href=\"Text/c" + n +
                  ".xhtml\" media-type=\"application/xhtml+xml\"/>\n";
      spine += "<itemref idref=\"c" + n + "\"/>\n";
      nav += "<li><a href=\"Text/c" + n + ".xhtml\">Chapter " + n + "</a></li>\n";
    }
    files.emplace_back("OEBPS/nav.xhtml",
                       "<html><body><nav><ol>" + nav + "</ol></nav></body></html>");
    manifest +=
        "<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" "
        "media-type=\"application/xhtml+xml\"/>\n";
    files.insert(
        files.begin(),
        {"OEBPS/content.opf",
         "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\"><metadata "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Bench</dc:title>"
         "<dc:creator>Generator</dc:creator></metadata><manifest>" +
             manifest + "</manifest><spine>" + spine + "</spine></package>"});
    files.insert(files.begin(), {"META-INF/container.xml",
                                 "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/>"
                                 "</rootfiles></container>"});
    zip::Writer writer(
        [&](std::span<const std::uint8_t> chunk) -> Result<void> {
          b.bytes.insert(b.bytes.end(), chunk.begin(), chunk.end());
          return error::ok();
        },
        1700000000);
    for (const auto& [name, data] : files)
      if (!writer.add(name, data).ok()) std::abort();
    if (!writer.finish().ok()) std::abort();
    b.file = std::filesystem::temp_directory_path() /
             ("tessaloom-epub-bench-" + std::to_string(chapters) + ".epub");
    std::ofstream(b.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.bytes.data()),
               static_cast<std::streamsize>(b.bytes.size()));
    return b;
  }();
  return made;
}

void BM_ReadEpub(benchmark::State& state) {
  const Book& b = book();
  std::size_t chapters = 0;
  for (auto _ : state) {
    auto parsed = ebook::epub::read_epub(b.bytes, kBase);
    if (!parsed.ok()) {
      state.SkipWithError(parsed.error().text().c_str());
      return;
    }
    chapters = parsed->chapters.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["chapters"] = static_cast<double>(chapters);
  state.counters["epub_bytes"] = static_cast<double>(b.bytes.size());
}
BENCHMARK(BM_ReadEpub)->Unit(benchmark::kMillisecond)->UseRealTime();

// Info-ZIP decompressing every entry to /dev/null; false when it failed.
bool unzip_all(const Book& b) {
  const std::vector<std::string> argv = {"sh", "-c", "unzip -p \"$0\" >/dev/null", b.file.string()};
  auto run = util::process::run(argv, std::chrono::minutes(5));
  return run.ok() && run->exit_code == 0;
}

void sanitize_bodies(const Book& b) {
  for (const std::string& body : b.bodies) {
    std::string clean = feed::sanitize::sanitize_html(body, std::nullopt);
    benchmark::DoNotOptimize(clean);
  }
}

// Info-ZIP decompressing every entry to /dev/null: the archive half of the work.
void BM_PeerUnzip(benchmark::State& state) {
  const Book& b = book();
  for (auto _ : state) {
    if (!unzip_all(b)) {
      state.SkipWithError("unzip failed");
      return;
    }
  }
}
BENCHMARK(BM_PeerUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sanitiser over the chapter bodies: the HTML half.
void BM_PeerSanitize(benchmark::State& state) {
  const Book& b = book();
  for (auto _ : state) {
    sanitize_bodies(b);
  }
}
BENCHMARK(BM_PeerSanitize)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both peers in one timing, the sum the reader is held to.
void BM_PeerUnzipPlusSanitize(benchmark::State& state) {
  const Book& b = book();
  for (auto _ : state) {
    if (!unzip_all(b)) {
      state.SkipWithError("unzip failed");
      return;
    }
    sanitize_bodies(b);
  }
}
BENCHMARK(BM_PeerUnzipPlusSanitize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ebook_epub_bench
