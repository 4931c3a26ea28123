/*
 * Times HTML parsing, serializing, text extraction, depth scanning and selection on generated
 * markup. The roughly 1 MB inputs come from functions that build a string once and hand out the
 * same reference afterwards, so benchmarks that are compared read identical bytes. Two bodies,
 * BM_HtmlParseSerialize and BM_GumboParseOnly, take the input as a parameter, and thin wrappers
 * bind it for registration. Where a throughput is reported, it is the input size times the
 * iterations, whatever the size of the output.
 */
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

#include "core/html/dom.h"
#include "core/html/nesting.h"
#include "core/html/selector.h"
#include "core/html/serialize.h"
#include "core/html/text.h"

namespace {

// About 1 MB of article markup: paragraphs with links, emphasis, entities,
// images, lists, a table now and then, and some unclosed paragraphs.
const std::string& article() {
  // The lambda runs on the first call only; the static then lives until exit, so callers may hold
  // the reference across their loops.
  static const std::string text = [] {
    std::string s = "<article><h1>Title &amp; more</h1>";
    // The size is tested before each round, so the text ends slightly above 1,048,576 bytes with
    // its last round complete, never cut inside a tag.
    for (int i = 0; s.size() < (1u << 20); ++i) {
      const std::string n = std::to_string(i);
      s += "<p class=\"para\">Paragraph " + n + " with <a href=\"https://example.com/p/" + n +
           "?a=1&amp;b=2\">a link</a>, "
           "<em>emphasis</em>, <strong>strong text</strong> and &ldquo;quotes&rdquo;&nbsp;"
           "中文内容 mixed in.</p>";
      // Round 0 satisfies all three remainders and emits a figure, a list and a table; round 55
      // emits a figure and a list but no table.
      if (i % 5 == 0)
        s += "<figure><img src=\"/img/" + n + ".jpg\" alt=\"image " + n +
             "\" width=600 height=400><figcaption>Caption " + n + "</figcaption></figure>";
      // The list items and the last paragraph have no end tags, so the parser has to close them
      // itself.
      if (i % 11 == 0) s += "<ul><li>one<li>two<li>three</ul><p>unclosed";
      if (i % 23 == 0) s += "<table><tr><td>a<td>b<tr><td>c<td>d</table>";
    }
    return s + "</article>";
  }();
  return text;
}

// Adds 11 bytes a level around a single "x": nested(2) is <div><div>x</div></div>, and nested(0)
// is just "x".
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<div>";
  s += "x";
  for (int i = 0; i < levels; ++i) s += "</div>";
  return s;
}

// The document and the serialized string both die inside the loop, so a round's time includes
// freeing them as well as building them.
void BM_HtmlParseSerialize(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    html::dom::Document doc = html::dom::parse_fragment(input);
    benchmark::DoNotOptimize(html::serialize::inner_html(doc.root()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

// The peer: the bare parser on the same bytes, tree freed with its own function.
void BM_GumboParseOnly(benchmark::State& state, const std::string& input) {
  GumboOptions options = kGumboDefaultOptions;
  // With a limit of 0 the parser records no errors; the unclosed tags in the input would otherwise
  // add the cost of an error list.
  options.max_errors = 0;
  // Parses the input as the content of a body element rather than as a whole document.
  options.fragment_context = GUMBO_TAG_BODY;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, input.data(), input.size());
    benchmark::DoNotOptimize(out);
    // Needs the same options as the parse, because the memory is released through the deallocator
    // they name.
    gumbo_destroy_output(&options, out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

// article() is evaluated as an argument, before the loop starts, so generating the text is not
// timed.
void BM_HtmlArticle(benchmark::State& state) { BM_HtmlParseSerialize(state, article()); }
BENCHMARK(BM_HtmlArticle)->Unit(benchmark::kMillisecond);

void BM_GumboArticle(benchmark::State& state) { BM_GumboParseOnly(state, article()); }
BENCHMARK(BM_GumboArticle)->Unit(benchmark::kMillisecond);

// Deep nesting: time should grow linearly with the level count.
void BM_HtmlNested(benchmark::State& state) {
  // The temporary string lives until the call returns, which keeps the reference parameter valid.
  // The two registered arguments give 110,001 and 1,100,001 bytes, so linear growth shows as a
  // nearly steady throughput.
  BM_HtmlParseSerialize(state, nested(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_HtmlNested)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_HtmlNestingScan(benchmark::State& state) {
  const std::string& input = article();
  for (auto _ : state) benchmark::DoNotOptimize(html::nesting::limit_depth(input));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_HtmlNestingScan)->Unit(benchmark::kMillisecond);

// About 1 MB of body markup with well-formed tables (implied and explicit
// sections, omitted end tags), definition lists, lists and figures: the kind
// that builds in source order.
const std::string& tabled_body() {
  static const std::string text = [] {
    std::string s = "<article><h1>Title &amp; more</h1>";
    for (int i = 0; s.size() < (1u << 20); ++i) {
      const std::string n = std::to_string(i);
      s += "<p class=\"para\">Paragraph " + n + " with <a href=\"/p/" + n +
           "\">a link</a> and <em>emphasis</em>.</p>";
      // Round 12 adds a table and the lists, round 60 the figure too. The table closes its head
      // section but opens no body section, leaving that one implied.
      if (i % 3 == 0)
        s += "<table><caption>T " + n +
             "</caption><thead><tr><th>k<th>v</thead>"
             "<tr><td>a</td><td>" +
             n + "</td></tr>\n<tr><td>b<td><b>x</b></table>";
      if (i % 4 == 0) s += "<dl><dt>Term<dd>Definition " + n + "</dl><ul><li>one<li>two</ul>";
      if (i % 5 == 0)
        s += "<figure><img src=\"/i/" + n + ".jpg\"><figcaption>c</figcaption></figure>";
    }
    return s + "</article>";
  }();
  return text;
}

// Wraps the same body in a complete document for the parse_document benchmarks. Its initializer
// calls tabled_body(), so that string is built first and both stay in memory.
const std::string& tabled_page() {
  static const std::string page =
      "<!DOCTYPE html><html><head><title>T</title></head><body>" + tabled_body() + "</body></html>";
  return page;
}

// The page built from the tokens in source order, beside the full tree builder.
void BM_InOrderTabledPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(html::dom::parse_document(tabled_page()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tabled_page().size()));
}
BENCHMARK(BM_InOrderTabledPage)->Unit(benchmark::kMillisecond);

void BM_TreeBuilderTabledPage(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(html::dom::parse_document_by_tree_builder(tabled_page()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tabled_page().size()));
}
BENCHMARK(BM_TreeBuilderTabledPage)->Unit(benchmark::kMillisecond);

// The words of the same body in one pass, beside the walk over the parsed fragment.
void BM_TextTabledBody(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(html::text::extract(tabled_body()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tabled_body().size()));
}
BENCHMARK(BM_TextTabledBody)->Unit(benchmark::kMillisecond);

// The parsed fragment is a temporary, so building and destroying the tree are both part of the
// measured time.
void BM_TextTabledBodyByTree(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(html::text::extract_from(html::dom::parse_fragment(tabled_body())));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tabled_body().size()));
}
BENCHMARK(BM_TextTabledBodyByTree)->Unit(benchmark::kMillisecond);

void BM_HtmlSelect(benchmark::State& state) {
  const html::dom::Document doc = html::dom::parse_fragment(article());
  // Parsing and compiling happen once before the loop, leaving select alone in the timing. Of the
  // four alternatives only img occurs in the article, once for each figure.
  const auto selector = html::selector::Selector::compile("audio[src],video[src],source[src],img");
  for (auto _ : state) benchmark::DoNotOptimize(selector->select(doc.root()));
}
BENCHMARK(BM_HtmlSelect)->Unit(benchmark::kMillisecond);

}  // namespace
