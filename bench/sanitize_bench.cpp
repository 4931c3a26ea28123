/*
 * Times the HTML sanitiser and the media URL rewriter on generated markup. Small generators build
 * the inputs by repetition: two mixed articles of a requested size, and extreme cases such as deep
 * nesting, unclosed tags and one huge attribute list. Each benchmark builds its input before the
 * timed loop, so only the calls under test are measured, and reports throughput in input bytes.
 * The last three add the proxy step: alone, inside the sanitiser's pass, and after it.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "core/feed/proxy.h"
#include "core/feed/sanitize.h"

// The same generators as ui/bench/sanitize_html_peer.mjs, which times the npm
// sanitize-html package on these inputs.
namespace {

constexpr const char* kBase = "https://news.example/posts/1.html";

std::string article(std::size_t bytes) {
  std::string s = "<article><h1>Title &amp; more</h1>";
  // The size is tested before each round, so the text overshoots `bytes` by up to one round plus
  // the closing tag. It depends on `i` alone, so equal sizes give equal text.
  for (int i = 0; s.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    s += "<p class=\"para\" style=\"color:red\">Paragraph " + n + " with <a href=\"/p/" + n +
         "?a=1&amp;b=2\" onclick=\"x()\">a link</a>, <em>emphasis</em> and 中文内容.</p>";
    // Lazy-loading shape: `src` holds only a data: placeholder, and the real address sits in
    // `data-src` and `srcset`.
    if (i % 5 == 0) {
      s += "<figure><img src=\"data:image/gif;base64,R0\" data-src=\"/img/" + n +
           ".jpg\" srcset=\"/img/" + n + "-2x.jpg 2x\"><figcaption>Caption</figcaption></figure>";
    }
    // Round 0 passes every modulo test, so even a tiny article holds one of each kind of block.
    if (i % 17 == 0) s += "<script>track(" + n + ")</script><iframe src=\"https://x/\"></iframe>";
    if (i % 29 == 0) s += "<iframe src=\"https://www.youtube.com/embed/abcdefghijk\"></iframe>";
  }
  return s + "</article>";
}

// A news article of the kind feeds carry: paragraphs with links, figures,
// tables with captions and sections, lists, definition lists, players and
// embeds, some of them removed by the policy.
std::string news_article(std::size_t bytes) {
  std::string s = "<article><h1>Title &amp; more</h1>";
  for (int i = 0; s.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    s += "<p class=\"para\">Paragraph " + n + " with <a href=\"/p/" + n +
         "?a=1&amp;b=2\" onclick=\"x()\">a link</a>, <em>emphasis</em> and 中文内容.</p>";
    if (i % 4 == 0) {
      s += "<figure><img src=\"data:image/gif;base64,R0\" data-src=\"/img/" + n +
           ".jpg\"><figcaption>Caption " + n + "</figcaption></figure>";
    }
    if (i % 6 == 0) {
      s +=
          "<table class=\"data\"><caption>Table " + n +
          "</caption><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody><tr><td>a</td><td>" +
          n + "</td></tr><tr><td>b</td><td><b>" + n + "</b></td></tr></tbody></table>";
    }
    if (i % 7 == 0) s += "<ul><li>one</li><li>two <a href=\"/x\">x</a></li><li>three</li></ul>";
    if (i % 9 == 0) s += "<dl><dt>Term</dt><dd>Definition " + n + "</dd></dl>";
    // The `<li>` end tags are left out on purpose: HTML allows it, and the next `<li>` or the
    // `</ol>` closes the open item.
    if (i % 11 == 0) s += "<ol><li>first<li>second</ol>";
    if (i % 13 == 0) s += "<iframe src=\"https://www.youtube.com/embed/abcdefghijk\"></iframe>";
    if (i % 17 == 0) s += "<script>track(" + n + ")</script><iframe src=\"https://x/\"></iframe>";
    if (i % 19 == 0) s += "<video src=\"/v/" + n + ".mp4\" autoplay></video>";
  }
  return s + "</article>";
}

std::string repeated(const std::string& unit, int count, const std::string& tail = "") {
  std::string s;
  // Room for all the copies up front keeps the loop from reallocating. `count` is converted to
  // unsigned in the product, so it must not be negative.
  s.reserve(unit.size() * count + tail.size());
  for (int i = 0; i < count; ++i) s += unit;
  return s + tail;
}

std::string unclosed_iframes(int n) { return repeated("<iframe src=\"https://x/\">", n); }
std::string images(int n) { return repeated("<img src=\"/i.jpg\" alt=\"a\">", n); }
// Depth 2 gives `<div><div>x</div></div>`: every level is closed, so the cost comes from depth and
// not from broken markup.
std::string nested_divs(int depth) {
  return repeated("<div>", depth, "x") + repeated("</div>", depth);
}

// Tag soup: start tags run together without a space or ">", and one tag
// with thousands of attributes.
std::string many_attributes(int n) {
  std::string s = "<p><img";
  // Numbered names (a0, a1, ...) keep the attributes distinct, so none can be dropped as a
  // duplicate.
  for (int i = 0; i < n; ++i) s += " a" + std::to_string(i) + "=\"v\"";
  return s + ">text</p>";
}

void run(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    // `out` is created and destroyed within the iteration, so allocating and freeing the result is
    // part of the measured time.
    std::string out = feed::sanitize::sanitize_html(input, kBase);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_SanitizeArticle(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the articles are built only once. The benchmark argument is an index into
  // this array, not a size, so each Arg needs an element here.
  static const std::string sizes[] = {article(50 * 1024), article(512 * 1024),
                                      article(1024 * 1024)};
  run(state, sizes[state.range(0)]);
}
// 50 KB, 512 KB, 1 MB
BENCHMARK(BM_SanitizeArticle)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SanitizeNewsArticle(benchmark::State& state) {
  // Index 1 is the 1 MB article here, but the 512 KB one in BM_SanitizeArticle.
  static const std::string sizes[] = {news_article(50 * 1024), news_article(1024 * 1024)};
  run(state, sizes[state.range(0)]);
}
// 50 KB, 1 MB
BENCHMARK(BM_SanitizeNewsArticle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SanitizeTagRun(benchmark::State& state) {
  // Neither run contains a ">", so no tag is ever finished: 700,000 bytes of "<iframe" and 400,000
  // of "<p<b".
  static const std::string runs[] = {repeated("<iframe", 100'000), repeated("<p<b", 100'000)};
  run(state, runs[state.range(0)]);
}
// "<iframe<iframe…", "<p<b<p<b…"
BENCHMARK(BM_SanitizeTagRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SanitizeManyAttributes(benchmark::State& state) {
  const std::string input = many_attributes(static_cast<int>(state.range(0)));
  run(state, input);
}
BENCHMARK(BM_SanitizeManyAttributes)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_SanitizeUnclosedIframes(benchmark::State& state) {
  const std::string input = unclosed_iframes(static_cast<int>(state.range(0)));
  run(state, input);
}
// The second size doubles the first (25 bytes a tag, so 1.25 MB and 2.5 MB). Time that grows much
// more than twofold points to worse than linear cost.
BENCHMARK(BM_SanitizeUnclosedIframes)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_SanitizeImages(benchmark::State& state) {
  const std::string input = images(static_cast<int>(state.range(0)));
  run(state, input);
}
BENCHMARK(BM_SanitizeImages)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_SanitizeDeepNesting(benchmark::State& state) {
  const std::string input = nested_divs(static_cast<int>(state.range(0)));
  run(state, input);
}
// 10,000 levels make only about 110 KB, so a slow result here comes from depth rather than length.
BENCHMARK(BM_SanitizeDeepNesting)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ProxyRewriteArticle(benchmark::State& state) {
  // Sanitised once, outside the timing, so the loop measures the rewrite alone. Throughput is
  // counted over the sanitised text, whose size differs from the 1 MB source.
  static const std::string input = feed::sanitize::sanitize_html(article(1024 * 1024), kBase);
  for (auto _ : state) {
    std::string out = feed::proxy::rewrite_media_urls(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ProxyRewriteArticle)->Unit(benchmark::kMillisecond);

// The proxy in the sanitiser's stream, beside sanitising and then rewriting
// the result.
void BM_SanitizeProxiedArticle(benchmark::State& state) {
  // The same article as in BM_SanitizeThenProxyArticle, with bytes counted the same way, so the
  // two throughputs compare directly.
  static const std::string input = article(1024 * 1024);
  for (auto _ : state) {
    std::string out = feed::sanitize::sanitize_html(input, kBase, feed::proxy::kDefaultOrigin);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_SanitizeProxiedArticle)->Unit(benchmark::kMillisecond);

void BM_SanitizeThenProxyArticle(benchmark::State& state) {
  static const std::string input = article(1024 * 1024);
  for (auto _ : state) {
    // The sanitised text is a temporary that the rewriter reads in a second pass; both passes and
    // both result strings count towards the time.
    std::string out = feed::proxy::rewrite_media_urls(feed::sanitize::sanitize_html(input, kBase));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_SanitizeThenProxyArticle)->Unit(benchmark::kMillisecond);

}  // namespace
