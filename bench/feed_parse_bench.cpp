// parse_feed with entry conversion over a generated 5 MB RSS document of 1,000
// entries, beside a bare libxml2 parse of the same bytes.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>
#include <vector>

#include "bench/farm_server.h"
#include "core/feed/clean.h"
#include "core/feed/parse.h"
#include "core/feed/reader.h"
#include "core/html/dom.h"
#include "core/html/text.h"

namespace {

// Built on the first call and shared afterwards. The benchmarks fetch it before their timed loops,
// so generating it is not measured.
const std::string& generated_rss() {
  static const std::string document = [] {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
        "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel><title>Bench &amp; Co</title>"
        "<link>https://bench.example/</link>\n";
    // The entity references end up inside CDATA, where an XML parser leaves them as plain text, so
    // they are still escaped when the content is read as HTML.
    std::string paragraph =
        "<p>Lorem ipsum dolor sit amet, <a href=\"https://bench.example/x?a=1&amp;b=2\">"
        "consectetur</a> adipiscing elit, sed do <em>eiusmod</em> tempor incididunt ut labore "
        "et dolore magna aliqua &mdash; Ut enim ad minim veniam, quis nostrud.</p>\n";
    // Each entry is padded until the whole document reaches (i + 1) * 5200 bytes, so what one
    // entry overshoots is taken off the next. Entry 999 pads to 5,200,000 bytes, which fixes the
    // total size whatever the paragraph's length.
    for (int i = 0; i < 1000; ++i) {
      std::string n = std::to_string(i);
      out += "<item><title>Entry " + n + " &amp; more</title><link>https://bench.example/p/" + n +
             "</link><guid isPermaLink=\"false\">bench-" + n +
             "</guid><pubDate>Tue, 05 Mar 2024 09:30:00 +0100</pubDate><dc:creator>Writer " + n +
             "</dc:creator><description>Teaser " + n + "</description><content:encoded><![CDATA[";
      out += "<img src=\"/img/" + n + ".jpg\">";
      while (out.size() < static_cast<std::size_t>(i + 1) * 5200) out += paragraph;
      out += "]]></content:encoded><enclosure url=\"https://cdn.bench.example/" + n +
             ".mp3\" type=\"audio/mpeg\" length=\"1\"/></item>\n";
    }
    out += "</channel></rss>\n";
    return out;
  }();
  return document;
}

void BM_ParseFeedWithConversion(benchmark::State& state) {
  const std::string& body = generated_rss();
  for (auto _ : state) {
    auto parsed = feed::parse::parse_feed(body, "application/rss+xml; charset=utf-8",
                                          "https://bench.example/feed.xml");
    // The count must match the loop in generated_rss(). The check keeps a parse that fails or
    // drops entries from passing as a fast one.
    if (!parsed.ok() || parsed->articles.size() != 1000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  // Throughput is counted in input bytes, so it can be compared directly with the other benchmarks
  // that read this document.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseFeedWithConversion)->Unit(benchmark::kMillisecond);

// One feed of the refresh farm (50 items of about 2 KB): what every feed of an
// unchanged pass without validators costs after its fetch.
void BM_ParseFarmFeed(benchmark::State& state) {
  // No server runs here: the origin is only text that make_feed_body writes into the links. The
  // feed number 3 and the 50 items are repeated in the URL and the check below.
  const std::string body = bench_farm::make_feed_body(3, 50, "http://127.0.0.1:1");
  for (auto _ : state) {
    auto parsed =
        feed::parse::parse_feed(body, "application/rss+xml", "http://127.0.0.1:1/feed/3.xml");
    if (!parsed.ok() || parsed->articles.size() != 50) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseFarmFeed)->Unit(benchmark::kMicrosecond);

// The XML half alone: decoding, repair and reading, without the HTML work of
// the conversion (plain text, list image), which is bound by the HTML parser.
void BM_DecodeRepairRead(benchmark::State& state) {
  const std::string& body = generated_rss();
  for (auto _ : state) {
    // Decoding has to come first, since the entity repair works on the decoded text. Both run in
    // every iteration, so their cost is part of the result.
    std::string text = feed::clean::fix_entities(
        feed::clean::decode_to_utf8(body, "application/rss+xml; charset=utf-8"));
    // The local `feed` hides the namespace for plain uses from here on; `feed::` still finds the
    // namespace, because a name before `::` is never looked up as a variable.
    auto feed = feed::reader::read_feed(text);
    if (!feed.ok() || feed->entries.size() != 1000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(feed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRepairRead)->Unit(benchmark::kMillisecond);

// The words and list image of every entry's content: one pass over the
// tokens, against a walk over the parsed fragment that markup the pass does
// not follow takes instead.
const std::vector<std::string>& entry_contents() {
  static const std::vector<std::string> contents = [] {
    std::vector<std::string> out;
    // decode_to_utf8 is left out because the generated document is already UTF-8.
    auto feed = feed::reader::read_feed(feed::clean::fix_entities(generated_rss()));
    if (feed.ok()) {
      // The contents are copied because the parsed feed ends with this lambda. The dereference
      // relies on every generated item having a content:encoded element.
      for (const feed::reader::Entry& entry : feed->entries) out.push_back(*entry.content);
    }
    return out;
  }();
  return contents;
}

void BM_EntryTextSinglePass(benchmark::State& state) {
  std::size_t bytes = 0;
  // Adding up the sizes also makes the first call to entry_contents(), which keeps the parsing of
  // the feed out of the timed loop.
  for (const std::string& content : entry_contents()) bytes += content.size();
  for (auto _ : state) {
    for (const std::string& content : entry_contents()) {
      // An empty result means the pass met markup it does not follow. The generated paragraphs
      // must stay within what it accepts, or this reports an error instead of a time.
      auto extract = html::text::extract_without_tree(content);
      if (!extract) state.SkipWithError("the pass refused the content");
      benchmark::DoNotOptimize(extract);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EntryTextSinglePass)->Unit(benchmark::kMillisecond);

void BM_EntryTextThroughTree(benchmark::State& state) {
  std::size_t bytes = 0;
  for (const std::string& content : entry_contents()) bytes += content.size();
  for (auto _ : state) {
    for (const std::string& content : entry_contents()) {
      // The fragment is a temporary that lives until extract_from returns, so building, walking
      // and freeing the tree are all timed, on the same contents as the single pass.
      auto extract = html::text::extract_from(html::dom::parse_fragment(content));
      benchmark::DoNotOptimize(extract);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EntryTextThroughTree)->Unit(benchmark::kMillisecond);

void BM_BareLibxml2Parse(benchmark::State& state) {
  const std::string& body = generated_rss();
  for (auto _ : state) {
    // The length parameter is an int, which about 5.2 million bytes fit easily. The options forbid
    // network access and keep libxml2 from printing errors or warnings during the run.
    xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) state.SkipWithError("libxml2 refused the document");
    // Freed in every iteration, so memory does not grow with the iteration count and the time
    // includes releasing the tree. A null document is accepted.
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BareLibxml2Parse)->Unit(benchmark::kMillisecond);

}  // namespace
