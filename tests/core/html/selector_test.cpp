/*
 * Runs CSS selectors against one small fixed page and compares the ids of the matched elements,
 * joined by spaces, with an expected string. The fixture parses the page afresh for each test,
 * compiles a selector, selects below a chosen root and turns either the matches or the compile
 * error into text, so that one string comparison checks both the set and its order. Further tests
 * cover selectors that must fail to compile, ancestors outside the chosen root, and a tree 100,000
 * levels deep that is built by hand.
 */
#include "core/html/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/html/dom.h"

namespace core_html_selector_test {

namespace {

using html::dom::Document;
using html::dom::Node;
using html::selector::Selector;

// Each element here has an id, and ids() dereferences that attribute unchecked, so a new element
// needs one too. It must also be added to the expected list of each case it matches, "*" among
// them.
constexpr const char* kPage = R"(
<div id=d1 class="post main" lang="en-US">
  <p id=p1 class=lead>a <a id=a1 href="/feed.xml" rel="Alternate feed"
     type="application/rss+xml">f</a></p>
  <section id=s1><p id=p2 title="x y"><img id=i1 src="a.png"><img id=i2 alt=""></p></section>
  <audio id=au1 src=""><source id=so1 src="b.mp3"></audio>
  <video id=v1><source id=so2 src="c.mp4"><track id=t1 src=t.vtt></video>
</div>
<link id=l1 rel="shortcut icon" href="/i.png">
<svg id=g1 viewBox="0 0 1 1"><foreignObject id=f1><p id=p3>x</p></foreignObject></svg>
<base id=b1 href="/base/">
<iframe id=if1 src="https://example.com/embed/x"></iframe>
)";

class SelectorTest : public ::testing::Test {
 protected:
  SelectorTest() : doc_(html::dom::parse_fragment(kPage)) {}

  std::string ids(const std::vector<Node*>& nodes) const {
    std::string out;
    for (const Node* n : nodes) out += (out.empty() ? "" : " ") + *n->attr("id");
    return out;
  }

  // A compile error comes back as text beginning with "error: ", so a table case shows the message
  // as a mismatch instead of dereferencing a failed Result. A null root means the whole document.
  std::string select(std::string_view selector, const Node* root = nullptr) {
    Result<Selector> s = Selector::compile(selector);
    if (!s.ok()) return "error: " + s.error().text();
    return ids(s->select(root ? *root : doc_.root()));
  }

  // Scans the elements in document order and gives nullptr for an unknown id. Callers do not check
  // for that, and select() reads a null root as the whole document, so a mistyped id could quietly
  // change what is tested.
  Node* by_id(std::string_view id) {
    for (Node& n : html::dom::descendants(doc_.root()))
      if (n.is_element() && n.attr("id") && *n.attr("id") == id) return &n;
    return nullptr;
  }

  Document doc_;
};

TEST_F(SelectorTest, EachFormMatchesInDocumentOrder) {
  const struct {
    const char* selector;
    const char* ids;
  } cases[] = {
      // The forms that feed discovery, icons and the media code use.
      {"audio[src],video[src],source[src]", "au1 so1 so2"},
      {"audio,video", "au1 v1"},
      {"[src]", "i1 au1 so1 so2 t1 if1"},
      {"link[href], a[href]", "a1 l1"},
      {"link[rel]", "l1"},
      {"base[href]", "b1"},
      {"iframe", "if1"},
      {"img", "i1 i2"},
      // Type, universal, id and class.
      {"IMG[SRC]", "i1"},
      {"*", "d1 p1 a1 s1 p2 i1 i2 au1 so1 v1 so2 t1 l1 g1 f1 p3 b1 if1"},
      {"#s1", "s1"},
      {"#S1", ""},
      {".lead", "p1"},
      {".post.main", "d1"},
      {".post.nope", ""},
      // Attribute operators; values compare exactly.
      {"[alt]", "i2"},
      {"[alt=\"\"]", "i2"},
      {"[rel=\"Alternate feed\"]", "a1"},
      {"[rel~=feed]", "a1"},
      {"[rel~=Alternate]", "a1"},
      {"[rel~=alternate]", ""},
      {"[title~=\"x y\"]", ""},
      {"[rel~=\"\"]", ""},
      {"[type^=application]", "a1"},
      {"[href$='.png']", "l1"},
      {"[href*=feed]", "a1"},
      {"[href^=\"\"]", ""},
      {"[lang|=en]", "d1"},
      {"[lang|=en-US]", "d1"},
      {"[lang|=e]", ""},
      // Foreign elements and attributes keep their case.
      {"[viewBox]", "g1"},
      {"[viewbox]", ""},
      {"foreignObject > p", "p3"},
      {"svg p", "p3"},
      // Combinators and lists.
      {"div > p", "p1"},
      {"div p", "p1 p2"},
      {"section > p > img", "i1 i2"},
      {"div > img", ""},
      {"div img", "i1 i2"},
      {"div#d1.post > section#s1 p[title]", "p2"},
      {"div>section>p", "p2"},
      {" p , img ", "p1 p2 i1 i2 p3"},
      {"img, p", "p1 p2 i1 i2 p3"},
      // Escapes.
      {"#\\73 1", "s1"},
      {"[title=\"x\\20y\"]", "p2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(select(c.selector), c.ids);
  }
}

TEST_F(SelectorTest, UnsupportedOrMalformedSelectorsFail) {
  for (const char* bad : {"",    "  ", "p:first-child", "a + b",   "a ~ b", "svg|a", "p >",
                          "> p", "[",  "[a=]",          "[a=b i]", ".",     "#",     "a,,b",
                          "a,",  "1a", "p > > a",       "[a='x]",  "p!",    "[a!=b]"}) {
    SCOPED_TRACE(bad);
    Result<Selector> s = Selector::compile(bad);
    // Ends the test at the first selector that compiles, since the lines below read an error that
    // would not be there.
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(error::Kind::InvalidRule));
    // The message must quote the selector exactly as given, even when it is empty or only blanks.
    EXPECT_NE(s.error().text().find("selector \"" + std::string(bad) + "\""), std::string::npos);
  }
  EXPECT_NE(Selector::compile("p:hover").error().text().find("pseudo-classes"), std::string::npos);
}

TEST_F(SelectorTest, AncestorsOutsideTheRootTakePart) {
  // As in the DOM: the subtree limits what is returned, not what matches.
  EXPECT_EQ(select("div p", by_id("s1")), "p2");
  // d1 lies outside s1 but still supplies the div; s1 itself, though never returned, supplies the
  // section.
  EXPECT_EQ(select("div > section p", by_id("s1")), "p2");
  EXPECT_EQ(select("section", by_id("s1")), "");  // the root itself is not returned

  const Selector s = *Selector::compile("div > section img");
  EXPECT_TRUE(s.matches(*by_id("i1")));
  EXPECT_FALSE(s.matches(*by_id("p2")));
  // The first child of p1 is the text before the link. It has a p above it, so only its not being
  // an element keeps "p *" from matching.
  EXPECT_FALSE(Selector::compile("p *")->matches(*by_id("p1")->first_child()));  // a text node
  EXPECT_FALSE(s.matches(doc_.root()));
  EXPECT_EQ(Selector::compile("img")->select_first(doc_.root()), by_id("i1"));
  EXPECT_EQ(Selector::compile("table")->select_first(doc_.root()), nullptr);
}

TEST(DeepSelectorTest, HundredThousandLevelsStayLinear) {
  // One div holds a chain of 100,000 nested spans, so "div span" matches each of them and "div >
  // span" just the outermost, whose parent is the div.
  constexpr std::size_t kLevels = 100'000;
  Document doc;
  Node& top = doc.create_element("div");
  doc.root().append_child(top);
  Node* parent = &top;
  for (std::size_t i = 0; i < kLevels; ++i) {
    Node& span = doc.create_element("span");
    parent->append_child(span);
    parent = &span;
  }
  EXPECT_EQ(Selector::compile("div span")->select(doc.root()).size(), kLevels);
  EXPECT_EQ(Selector::compile("div > span")->select(doc.root()).size(), 1u);
  // Every span has many span ancestors but none is inside a p: a matcher that
  // retried each ancestor would take quadratic time here.
  EXPECT_TRUE(Selector::compile("p span span")->select(doc.root()).empty());
  // The loop left parent at the innermost span; its own parent is a span with the div above it, so
  // both combinators are satisfied.
  EXPECT_TRUE(Selector::compile("div span > span")->matches(*parent));
}

}  // namespace

}  // namespace core_html_selector_test
