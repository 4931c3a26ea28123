// Full-text extraction of a generated 2 MB news page beside a bare parse of the
// same bytes into our DOM, and beside npm @mozilla/readability over linkedom
// (ui/bench/readability_peer.mjs, run by Node) on the same page in the same
// run. Peak memory comes from a forked child's maxrss growth over one
// extraction, since the HTML parser allocates with malloc.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/feed/fulltext.h"
#include "core/html/dom.h"
#include "core/util/process.h"

#ifndef TL_SOURCE_DIR
#define TL_SOURCE_DIR "."
#endif

namespace {

constexpr std::string_view kUrl = "https://news.example/2024/03/long-report";

// A page of about 2 MB: navigation, a sidebar of link lists, the article as
// paragraphs with links, figures and lists, and a long comment section.
const std::string& page() {
  static const std::string text = [] {
    std::string s =
        "<!DOCTYPE html><html><head><title>Long report</title><script>var x = 1;</script>"
        "</head><body><header class=\"site-header\"><nav><ul>";
    for (int i = 0; i < 40; ++i) s += "<li><a href=\"/s/" + std::to_string(i) + "\">Section</a>";
    s += "</ul></nav></header><div id=\"wrapper\"><main><article class=\"story\"><h1>Long</h1>";
    for (int i = 0; s.size() < 1'400'000; ++i) {
      const std::string n = std::to_string(i);
      s += "<p>Paragraph " + n + " of the report, with <a href=\"/ref/" + n +
           "\">a reference</a>, some <em>emphasis</em>, commas, clauses, and 中文内容 too.</p>";
      if (i % 9 == 0) {
        s += "<figure><img src=\"img/" + n + ".jpg\" alt=\"\"><figcaption>Figure " + n +
             "</figcaption></figure>";
      }
      if (i % 13 == 0) s += "<ul><li>first point<li>second point<li>third point</ul>";
    }
    s += "</article><section class=\"comments\">";
    for (int i = 0; s.size() < 1'900'000; ++i) {
      s += "<div class=\"comment\"><p>Reader " + std::to_string(i) +
           " says this report is long, and asks for a summary.</p></div>";
    }
    s += "</section></main><aside class=\"sidebar\">";
    for (int i = 0; s.size() < 2'000'000; ++i) {
      s += "<p><a href=\"/m/" + std::to_string(i) + "\">Most read story number</a></p>";
    }
    return s + "</aside></div><footer>Footer</footer></body></html>";
  }();
  return text;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Growth of the peak resident set over one extraction, in a child process so
// that earlier peaks of this process do not hide it. -1 when fork fails.
double peak_growth_mib() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::string copy = page();
    malloc_trim(0);
    // The child starts with the parent's resident heap as its peak, which
    // would hide the growth: reset the peak to what is resident now.
    if (std::ofstream clear("/proc/self/clear_refs"); clear) clear << "5";
    long before = max_rss_kib();
    auto content = feed::fulltext::extract_readable(std::move(copy), kUrl);
    benchmark::DoNotOptimize(content);
    long growth = max_rss_kib() - before;
    ssize_t written = write(fds[1], &growth, sizeof growth);
    _exit(written == sizeof growth ? 0 : 1);
  }
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return growth < 0 ? -1 : static_cast<double>(growth) / 1024.0;
}

void BM_ExtractReadable2MB(benchmark::State& state) {
  std::size_t out = 0;
  for (auto _ : state) {
    auto content = feed::fulltext::extract_readable(page(), kUrl);
    if (!content.ok()) {
      state.SkipWithError("extraction failed");
      return;
    }
    out = content->size();
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
  state.counters["content_bytes"] = static_cast<double>(out);
  state.counters["peak_rss_growth_MiB"] = peak_growth_mib();
}
BENCHMARK(BM_ExtractReadable2MB)->Unit(benchmark::kMillisecond);

void BM_ParseDocument2MB(benchmark::State& state) {
  for (auto _ : state) {
    html::dom::Document doc = html::dom::parse_document(page());
    benchmark::DoNotOptimize(doc.root().first_child());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_ParseDocument2MB)->Unit(benchmark::kMillisecond);

std::vector<std::string> words_of(std::string_view text) {
  std::istringstream in{std::string(text)};
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// How many words of the longer text lie outside the run the two share at
// their start and end: 0 when they agree word for word.
std::size_t differing_words(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t front = 0;
  while (front < a.size() && front < b.size() && a[front] == b[front]) ++front;
  std::size_t back = 0;
  while (back < a.size() - front && back < b.size() - front &&
         a[a.size() - 1 - back] == b[b.size() - 1 - back])
    ++back;
  return std::max(a.size(), b.size()) - front - back;
}

// The peer parses the page with linkedom and extracts it with Readability,
// TL_BENCH_PEER_ROUNDS timed rounds (default 5) after a warm-up in one Node
// process; its median round is the iteration time. The words of its article text are compared with
// those of our extraction (the text of its nodes, as the peer's textContent).
void BM_ExtractReadablePeer2MB(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string stem = "tl_fulltext_bench_" + std::to_string(getpid());
  const auto file = dir / (stem + ".html");
  const auto text_file = dir / (stem + ".txt");
  std::ofstream(file, std::ios::binary)
      .write(page().data(), static_cast<std::streamsize>(page().size()));
  const std::string script = std::string(TL_SOURCE_DIR) + "/ui/bench/readability_peer.mjs";
  const char* rounds = std::getenv("TL_BENCH_PEER_ROUNDS");
  for (auto _ : state) {
    auto run = util::process::run(
        {"node", script, file.string(), rounds != nullptr ? rounds : "5", text_file.string()},
        std::chrono::minutes(5));
    if (!run.ok() || run->exit_code != 0) {
      state.SkipWithError("node, @mozilla/readability or linkedom is not available");
      break;
    }
    const auto report = nlohmann::json::parse(run->out);
    state.SetIterationTime(report["medianSeconds"].get<double>());
    state.counters["content_bytes"] = report["contentBytes"].get<double>();
    state.counters["peak_rss_growth_MiB"] = report["peakRssGrowthKiB"].get<double>() / 1024.0;
  }
  if (auto ours = feed::fulltext::extract_readable(page(), kUrl); ours.ok()) {
    std::ifstream in(text_file, std::ios::binary);
    const std::string theirs{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::vector<std::string> our_words =
        words_of(html::dom::parse_fragment(*ours).root().text_content());
    state.counters["words"] = static_cast<double>(our_words.size());
    state.counters["differing_words"] =
        static_cast<double>(differing_words(our_words, words_of(theirs)));
  }
  std::filesystem::remove(file);
  std::filesystem::remove(text_file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_ExtractReadablePeer2MB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
