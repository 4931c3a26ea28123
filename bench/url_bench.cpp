/*
 * Times the URL code on two fixed workloads built in memory. One is a mix of absolute and relative
 * addresses, which is parsed and joined, or parsed and written back as text. The other is a list
 * of references resolved against one page address, either by join followed by href or by
 * join_href. Item counts are addresses, so the reported rates are per address and not per pass
 * over a list.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/url/url.h"

namespace {

// 1,000 addresses of the kinds a refresh meets: feed and article URLs with
// queries and fragments, upper-case and international hosts, ports and
// IPv4 hosts, and a share of relative links.
struct Mix {
  std::vector<std::string> absolute;
  std::vector<std::string> relative;
};

// Results of parsing these are dereferenced without a test in BM_ParseAndSerialize, so an absolute
// address added here has to be one that url::parse accepts.
Mix make_mix() {
  const char* hosts[] = {"example.com",    "News.Example.ORG",    "blog.例え.jp",
                         "127.0.0.1:8080", "www.bücher.de",       "cdn.example.net:443",
                         "[2001:db8::1]",  "feeds.feedburner.com"};
  const char* paths[] = {"/feed.xml",
                         "/2024/05/17/some-article-title/",
                         "/rss?format=xml&lang=zh",
                         "/a/b/../c/./d.html",
                         "/articles/%E4%B8%AD%E6%96%87?id=42#comments",
                         "/index.php?option=com_content&view=article&id=7:title&Itemid=9"};
  const char* relative[] = {"../images/cover.jpg",
                            "/static/feed.atom",
                            "?page=2",
                            "#top",
                            "//cdn.example.net/x.png",
                            "post.html?utm_source=rss&utm_medium=feed"};
  Mix mix;
  // The host changes at every step and the path after every eight, giving 48 pairs. The scheme's
  // cycle of 3 divides 48, so the 800 entries repeat 48 distinct addresses. For i = 9 the result
  // is http, the second host and the second path.
  for (int i = 0; mix.absolute.size() < 800; ++i) {
    mix.absolute.push_back(std::string(i % 3 == 0 ? "http://" : "https://") + hosts[i % 8] +
                           paths[(i / 8) % 6]);
  }
  // The six relative forms repeat in turn until there are 200, which makes 1,000 addresses
  // together with the absolute ones.
  for (int i = 0; mix.relative.size() < 200; ++i) mix.relative.push_back(relative[i % 6]);
  return mix;
}

void BM_ParseFeedUrls(benchmark::State& state) {
  const Mix mix = make_mix();
  // Parsed once before the loop, so the joins are timed without the cost of parsing their base.
  const auto base = url::parse("https://example.com/blog/2024/post.html?x=1");
  for (auto _ : state) {
    for (const auto& text : mix.absolute) benchmark::DoNotOptimize(url::parse(text));
    for (const auto& text : mix.relative) benchmark::DoNotOptimize(url::join(*base, text));
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(mix.absolute.size() + mix.relative.size()));
}
BENCHMARK(BM_ParseFeedUrls);

// Uses only the 800 absolute addresses, since a relative one cannot be parsed without a base; the
// item count leaves the others out too.
void BM_ParseAndSerialize(benchmark::State& state) {
  const Mix mix = make_mix();
  for (auto _ : state) {
    for (const auto& text : mix.absolute) {
      const auto parsed = url::parse(text);
      benchmark::DoNotOptimize(parsed->href());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mix.absolute.size()));
}
BENCHMARK(BM_ParseAndSerialize);

// The addresses a sanitiser resolves against an article's page: join_href,
// whose shortcut takes the plain ones, beside the parser's join and href.
const std::vector<std::string>& page_references() {
  // Built on the first call and shared by both variants, so they resolve identical references: 250
  // of each of the four shapes.
  static const std::vector<std::string> refs = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 4) {
        case 0:
          out.push_back("/p/" + n + "?a=1&b=2");
          break;
        case 1:
          out.push_back("img/" + n + ".jpg");
          break;
        case 2:
          out.push_back("https://cdn.example.net/img/" + n + "-2x.jpg");
          break;
        default:
          out.push_back("../up/" + n + ".png");
          break;  // left to the parser
      }
    }
    return out;
  }();
  return refs;
}

void BM_JoinHref(benchmark::State& state) {
  const auto base = url::parse("https://news.example/posts/1.html");
  // The benchmark argument picks the path. Both branches produce the serialised address, which
  // makes their times comparable.
  const bool shortcut = state.range(0) == 1;
  for (auto _ : state) {
    for (const std::string& ref : page_references()) {
      if (shortcut) {
        benchmark::DoNotOptimize(url::join_href(*base, ref));
      } else {
        benchmark::DoNotOptimize(url::join(*base, ref)->href());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(page_references().size()));
}
// 0: join then href, 1: join_href
BENCHMARK(BM_JoinHref)->Arg(0)->Arg(1);

}  // namespace
