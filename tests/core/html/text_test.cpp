/*
 * Checks that the words and the first image address taken from HTML are the same whether they come
 * from a parsed tree or from a quicker single pass that may decline its input. The tree's answer
 * is the reference; one shared helper compares the other routes with it and reports whether the
 * quick pass accepted. The tests feed that helper hand-picked snippets, the entries of the feed
 * fixtures, randomly generated markup, and tables and lists. Several of them also check how often
 * the pass accepted, since a pass that declined everything would never disagree.
 */
#include "core/html/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/feed/parse.h"
#include "core/html/dom.h"
#include "tests/support/html_shapes.h"
#include "tests/support/paths.h"

namespace core_html_text_test {

namespace {

using html::text::Extract;

// Goes straight to the tree walk, so the reference cannot itself come from the quick pass.
Extract through_tree(std::string_view html) {
  return html::text::extract_from(html::dom::parse_fragment(html));
}

// True when the single pass took `html`; fails the test when its answer
// differs from the tree's.
bool agrees_with_tree(const std::string& html) {
  SCOPED_TRACE(html);
  const Extract expected = through_tree(html);
  const std::optional<Extract> quick = html::text::extract_without_tree(html);
  // The public entry point is checked before the early return, so its words are compared even for
  // input the single pass declines.
  EXPECT_EQ(html::text::extract(html).words, expected.words);
  // No value means the pass declined, which is not a failure in itself; a caller that requires
  // acceptance checks the returned flag.
  if (!quick) return false;
  EXPECT_EQ(quick->words, expected.words);
  EXPECT_EQ(quick->first_img_src, expected.first_img_src);
  return true;
}

TEST(HtmlTextTest, TreeWalkSkipsHiddenTextButNotTemplateImages) {
  const Extract e = through_tree(
      "<p>a<script>s</script>b</p><template><img src=t.png>tt</template>"
      "<style>x</style><svg><style>y</style></svg>c<img src=later.png>");
  EXPECT_EQ(e.words, "a b c");
  // The template's text is left out of the words, yet its image comes first in the document and so
  // wins over later.png.
  EXPECT_EQ(e.first_img_src, "t.png");
}

// Text runs on across the tags of phrasing elements as a browser shows it
// ("a download link." not "a download link ."); other tags part the words.
TEST(HtmlTextTest, PhrasingTagsDoNotPartWordsOtherTagsDo) {
  const struct {
    const char* html;
    const char* words;
  } cases[] = {
      {"<p>a <a href=\"x\">download link</a>.</p>", "a download link."},
      {"<p>bo<b>ld</b>ly <em>and</em> <span>so</span>, on</p>", "boldly and so, on"},
      {"a<!-- c -->b", "ab"},
      {"<p>one</p><p>two</p>three<br>four<div>five</div>six", "one two three four five six"},
      {"<li>x</li><li>y</li>", "x y"},
      {"a<img src=i.png>b", "a b"},
      {"<table><tr><td>c1</td><td>c2</td></tr></table>", "c1 c2"},
      {"x<script>s</script>y <b> </b>z", "x y z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html::text::extract(c.html).words, c.words);
    // The flag is ignored on purpose: these cases fix the words, and a disagreement already fails
    // inside the helper.
    agrees_with_tree(c.html);
  }
}

TEST(HtmlTextTest, QuickPassAgreesOnTrickySnippets) {
  struct Case {
    const char* html;
    bool quick;  // the single pass must take it
  };
  const Case cases[] = {
      {"<p>Lorem <a href=\"x?a=1&amp;b=2\">ipsum</a> dolor &mdash; sit.</p>", true},
      {"b<b>ol</b>d and a<!-- c -->b", true},
      {"<div>one<div>two</div>three</div><p>four<p>five", true},
      {"<ul><li>a<li>b<ul><li>c</ul><li>d</ul>", true},
      {"<ol><li><p>one<li><div><p>two</div><li>three</ol>", true},
      {"<h1>x<h2>y</h2>z", true},
      {"<p>x<hr>y", true},
      {"a<br/>b<wbr>c", true},
      {"<p>s<script>var a = '<p>';</script>t<style>p{}</style>u</p>", true},
      {"<iframe src=v>fallback &amp; text</iframe>after", true},
      {"&amp;&lt;&gt;&quot;&apos;&nbsp;&#65;&#x263A;&copy; & alone &;", true},
      {"a < b and c <3 d", true},
      {"<img alt=\"a>b\" src=one.png><img src=two.png>", true},
      {"<img src><img src=b.png>", true},
      {"<img data-src=lazy.png srcset=\"a.png 1x, b,c.png 2x\" src=\" s p.png \">", true},
      {"<img src=\"a&amp;b&#47;c.png\" src=dup.png>", true},
      {"<IMG SRC=upper.png><P>Loud</P>", true},
      {"<img =src=x src='y'>", true},
      {"<pre>\ncode</pre><!---->z<!-- a --->w", true},
      {"<span/>self-closing span<span>x</span>", true},
      // Left to the tree builder; the answer must still be the tree's.
      {"<table><tr><td>cell</td></tr>loose</table>", false},
      {"<b>bold<i>both</b>italic</i>", false},
      {"<p>a</p></p>b", false},
      {"a</span>b", false},
      {"<a href=1>x<a href=2>y</a>", false},
      {"<form><form>f</form>", false},
      {"<svg><text>t</text><image href=x src=s.png/></svg>", false},
      {"<template><img src=t.png>tt</template>z", false},
      {"<textarea><b>not bold</b></textarea>", false},
      {"&copy 2024 &notin &bogus; &#0; &#128; &#xD800;", false},
      {"<script><!--<script>x</script>y--></script>z", false},
      {"a<!-->b<!--->c<!-- x --!>d", false},
      {"<!doctype html>x</>y<?php z ?>", false},
      {"<p>unclosed <img src='x", false},
      {"<o:p>word</o:p>", false},
      // Controls and noncharacters the parser replaces with U+FFFD.
      {"a\x13"
       "b",
       false},
      {"a\xC2\x85"
       "b",
       false},
      {"a\xEF\xB7\x90"
       "b",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    const bool quick = agrees_with_tree(c.html);
    // Acceptance is required only where the table says true. A false entry may be accepted or
    // declined, provided that the answer agrees with the tree.
    if (c.quick) {
      EXPECT_TRUE(quick);
    }
  }
}

TEST(HtmlTextTest, QuickPassAgreesOnEveryFixtureEntry) {
  int quick = 0;
  for (const auto& file :
       std::filesystem::directory_iterator(testing_support::fixtures_dir() + "/feeds")) {
    // The fixture directory may also hold Python scripts, which are not feeds.
    if (file.path().extension() == ".py") continue;
    SCOPED_TRACE(file.path().filename().string());
    std::ifstream in(file.path(), std::ios::binary);
    const std::string body{std::istreambuf_iterator<char>(in), {}};
    auto parsed = feed::parse::parse_feed(body, std::nullopt, "https://fixture.example/feed");
    // A fixture that does not parse as a feed has no entries to compare, so it is passed over
    // without failing.
    if (!parsed.ok()) continue;
    for (const feed::parse::NewArticle& article : parsed->articles)
      quick += agrees_with_tree(article.content_html);
  }
  // Guards against a loop that compared nothing with the quick pass, for instance because no
  // fixture parsed.
  EXPECT_GT(quick, 0);
}

// Markup built from pieces the single pass takes and pieces it must refuse,
// nested at random, so that every refusal rule meets every acceptance rule.
class MarkupGenerator {
 public:
  // A fixed seed repeats the same draws on each run, so a failing case can be reproduced. The
  // distributions may map them differently in another standard library.
  explicit MarkupGenerator(unsigned seed) : rng_(seed) {}

  std::string next() {
    std::string out;
    element(out, 0);
    return out;
  }

  // Tag and reference fragments glued at random, for the tokenizer's states.
  std::string soup() {
    static const std::vector<std::string> pieces = {
        "<",    ">",   "/",    "=",   "\"",    "'",    " ",    "p",     "img",  "src",    "SRC",
        "a",    "&",   "#",    ";",   "amp",   "!",    "-",    "--",    "x41",  "\n",     "\r",
        "<!--", "-->", "</",   "<p>", "<img ", "</p>", "<li>", "</ul>", "<ul>", "script", "style",
        "<br>", "\t",  "nbsp", "?",   "`",     "<b>",  "</b>", "h1",    "<div>"};
    std::string out;
    // A length of 0 is possible, so empty input is tried as well.
    const int length = std::uniform_int_distribution<int>(0, 40)(rng_);
    for (int k = 0; k < length; ++k) out += pick(pieces);
    return out;
  }

 private:
  // The list must not be empty: size() - 1 would wrap around to a huge upper bound. The reference
  // returned stays valid because the lists passed in are static.
  const std::string& pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  }
  // Draws from 0 to 99, so chance(3) is true for 0, 1 and 2, which is three times in a hundred.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

  // Appends a random run of parts to out and calls itself for the content of containers. Below
  // depth 6 a run has up to five parts, from there on at most one, and at depth 8 no container is
  // opened any more, which ends the recursion and keeps the markup small.
  void element(std::string& out, int depth) {
    static const std::vector<std::string> containers = {
        "p",      "div", "span", "b",      "i",   "em",   "strong", "a",          "ul",
        "ol",     "li",  "h1",   "h3",     "pre", "code", "font",   "blockquote", "main",
        "figure", "sup", "u",    "center", "nav", "q",    "small",  "label",      "details"};
    static const std::vector<std::string> leaves = {"<br>",
                                                    "<hr>",
                                                    "<wbr/>",
                                                    "<img src=a.png>",
                                                    "<img alt='x>y' src=\"b&amp;c.png\">",
                                                    "<img>",
                                                    "<img src>",
                                                    "<IMG SRC=' c.png '>",
                                                    "<source src=s.mp4>",
                                                    "<script>if (a < b) x();</script>",
                                                    "<style>p > a { }</style>",
                                                    "<iframe src=v>frame text</iframe>",
                                                    "<!-- note -->",
                                                    "<!---->",
                                                    "&amp;",
                                                    "&nbsp;",
                                                    "&mdash;",
                                                    "&#x41;",
                                                    "&#66;",
                                                    " & ",
                                                    "a < b",
                                                    "\n",
                                                    "  ",
                                                    "word",
                                                    "Two words",
                                                    "\t"};
    static const std::vector<std::string> refused = {
        "<table>",    "<td>",       "</span>",          "</p>",   "<svg>",           "<template>",
        "<form>",     "&copy",      "&notin;",          "&#128;", "<!-->",           "</>",
        "<o:p>",      "<textarea>", "<select>",         "</b>",   "<!doctype html>", "<dd>",
        "<noscript>", "<button>",   "<image src=i.png>"};
    const int parts = std::uniform_int_distribution<int>(0, depth < 6 ? 5 : 1)(rng_);
    for (int k = 0; k < parts; ++k) {
      // Kept rare because a single such piece can make the pass decline the whole string; a higher
      // rate would leave too few accepted cases.
      if (chance(3)) {
        out += pick(refused);
      } else if (depth < 8 && chance(45)) {
        const std::string& name = pick(containers);
        out += "<" + name + (chance(20) ? " class=\"c\"" : "") + ">";
        element(out, depth + 1);
        // Unclosed elements are common in feeds, and the builder's implied
        // closes are exactly what the pass must follow or refuse.
        if (!chance(15)) out += "</" + name + ">";
      } else {
        out += pick(leaves);
      }
    }
  }

  std::mt19937 rng_;
};

TEST(HtmlTextTest, QuickPassAgreesOnGeneratedMarkup) {
  MarkupGenerator generator(20240305);
  int quick = 0;
  constexpr int kCases = 4000;
  for (int i = 0; i < kCases; ++i) {
    // Even rounds give nested elements, odd ones loose fragments. Both draw from the same
    // generator, so changing one kind of markup shifts all the cases that follow.
    quick += agrees_with_tree(i % 2 == 0 ? generator.next() : generator.soup());
    // Stops at the first disagreement; the trace in the helper already shows the markup that
    // caused it.
    if (HasFailure()) break;
  }
  // Both answers must be exercised, or the comparison proves little.
  EXPECT_GT(quick, kCases / 10);
  // At least one case must have been declined, and the line above asks for more than 400 of the
  // 4,000 to be accepted.
  EXPECT_LT(quick, kCases);
}

// The quick pass takes well-formed tables, lists and figures, and agrees with
// the tree on them and on the near misses.
TEST(HtmlTextTest, QuickPassAgreesOnTablesAndLists) {
  for (const testing_support::MarkupShape& item : testing_support::table_and_list_shapes()) {
    const bool quick = agrees_with_tree(item.html);
    // Shapes marked in_order must be accepted; the others need only agree with the tree.
    if (item.in_order) {
      EXPECT_TRUE(quick) << item.html;
    }
  }
  // Tables closed from their cells, which the depth limiter's estimate keeps open.
  std::string closed_from_cells;
  // Each round leaves its div open, so the next table sits one level deeper, 300 levels by the
  // end.
  for (int i = 0; i < 300; ++i) closed_from_cells += "<table><tr><td>x</table><div>";
  agrees_with_tree(closed_from_cells + "<b>y</b>");
  std::mt19937 rng(33);
  constexpr int kCases = 600;
  int plain_quick = 0;
  for (int i = 0; i < kCases; ++i) {
    // Every third case, starting with 0, asks for odd markup, which the pass is free to decline.
    const bool odd = i % 3 == 0;
    const bool quick = agrees_with_tree(testing_support::structured_markup(rng, odd));
    // Counts an accepted case only when its markup was not odd.
    plain_quick += quick && !odd;
    if (HasFailure()) break;
  }
  // The division rounds up the number of multiples of three: 602 / 3 gives 200 odd cases, so all
  // 400 others must have been accepted. A loop ended early by a failure falls short here too.
  EXPECT_EQ(plain_quick, kCases - (kCases + 2) / 3);
}

}  // namespace

}  // namespace core_html_text_test
