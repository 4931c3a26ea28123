#include "core/html/dom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/html/nesting.h"
#include "core/html/serialize.h"

namespace core_html_dom_test {

namespace {

using html::dom::Document;
using html::dom::Namespace;
using html::dom::Node;
using html::dom::NodeType;

std::string inner(const Node& n) { return html::serialize::inner_html(n); }

std::size_t max_depth(const Node& root) {
  std::size_t depth = 0, deepest = 0;
  const Node* n = root.first_child();
  while (n) {
    deepest = std::max(deepest, ++depth);
    if (n->first_child()) {
      n = n->first_child();
      continue;
    }
    while (n && !n->next_sibling()) {
      n = n->parent() == &root ? nullptr : n->parent();
      --depth;
    }
    if (n) {
      n = n->next_sibling();
      --depth;
    }
  }
  return deepest;
}

// Depth without walking up from every node, for the 100,000-level trees.
std::size_t chain_depth(const Node& root) {
  std::size_t d = 0;
  for (const Node* n = root.first_child(); n; n = n->first_child()) ++d;
  return d;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseTest, DocumentHasDoctypeHeadAndBody) {
  Document doc = html::dom::parse_document("<!DOCTYPE html><title>T</title><p>x");
  const Node* doctype = doc.root().first_child();
  ASSERT_NE(doctype, nullptr);
  EXPECT_EQ(doctype->type(), NodeType::Doctype);
  EXPECT_EQ(doctype->name(), "html");
  const Node* html = doctype->next_sibling();
  ASSERT_TRUE(html && html->is("html"));
  EXPECT_EQ(inner(*html), "<head><title>T</title></head><body><p>x</p></body>");
}

TEST(ParseTest, FragmentChildrenHangUnderTheRoot) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"<td>cell</td><p>a<p>b", "cell<p>a</p><p>b</p>"},  // no table: the cell tags go
      {"<p>one<div>two</div>", "<p>one</p><div>two</div>"},
      {"<li>a<li>b", "<li>a</li><li>b</li>"},
      {"<html><body class=x>t", "t"},
      {"text only", "text only"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(inner(html::dom::parse_fragment(c.input).root()), c.expected);
  }
}

TEST(ParseTest, NamesNamespacesAndAttributes) {
  Document doc = html::dom::parse_fragment(
      "<My-Widget DATA-X=1 data-x=2 title='a&amp;b'></my-widget>"
      "<svg viewBox='0 0 1 1'><foreignObject><p>in</p></foreignObject>"
      "<a xlink:href='#t'>l</a></svg><math><mi>x</mi></math>");
  const Node* widget = doc.root().first_child();
  ASSERT_TRUE(widget->is("my-widget"));
  // A repeated attribute keeps its first value; references are decoded.
  EXPECT_EQ(widget->attributes(),
            (std::vector<html::dom::Attribute>{{"data-x", "1"}, {"title", "a&b"}}));

  const Node* svg = widget->next_sibling();
  EXPECT_EQ(svg->ns(), Namespace::Svg);
  EXPECT_EQ(*svg->attr("viewBox"), "0 0 1 1");
  const Node* foreign = svg->first_child();
  EXPECT_EQ(foreign->name(), "foreignObject");
  EXPECT_TRUE(foreign->first_child()->is("p"));  // HTML again inside the integration point
  const Node* link = foreign->next_sibling();
  EXPECT_EQ(link->ns(), Namespace::Svg);
  EXPECT_FALSE(link->is("a"));
  EXPECT_EQ(*link->attr("xlink:href"), "#t");
  EXPECT_EQ(svg->next_sibling()->first_child()->ns(), Namespace::MathMl);
}

TEST(ParseTest, TemplateContentIsItsChildrenAndNoscriptIsMarkup) {
  Document doc =
      html::dom::parse_fragment("<template><td>c</td></template><noscript><img src=a></noscript>");
  const Node* tmpl = doc.root().first_child();
  ASSERT_TRUE(tmpl->is("template"));
  EXPECT_TRUE(tmpl->first_child()->is("td"));
  EXPECT_TRUE(tmpl->next_sibling()->first_child()->is("img"));
}

TEST(ParseTest, InvalidBytesAndNulsAreReplacedOrDropped) {
  using namespace std::string_literals;
  Document doc = html::dom::parse_fragment("a\0b<p \0=1 q=\"\xff\">\xfe"s);
  EXPECT_EQ(doc.root().first_child()->data(), "ab");
  const Node* p = doc.root().first_child()->next_sibling();
  EXPECT_EQ(p->attributes(), (std::vector<html::dom::Attribute>{{"q", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(p->text_content(), "\xEF\xBF\xBD");
}

// Small markup that would make the tree builder do work out of all
// proportion to its size: reopened formatting elements (500 distinct <b>
// that a block closed, reopened by each "<p>x") and a tag of many
// attributes, which the builder checks one against the other. The elements
// made stay within a few per byte, and four times the input costs about
// four times the work, never sixteen.
TEST(ParseTest, HostileShapesCostWhatTheirSizeIs) {
  const auto reopened = [](int paragraphs) {
    std::string s = "<p>";
    for (int i = 0; i < 500; ++i) s += "<b id=" + std::to_string(i) + ">";
    return s + "</p>" + repeat("<p>x", paragraphs);
  };
  const auto attributes = [](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += " a" + std::to_string(i) + "=" + std::to_string(i);
    return s;
  };
  const struct {
    const char* name;
    std::string small, large;  // the shape at one and at four times the size
  } rows[] = {
      {"reopened formatting", reopened(4'000), reopened(16'000)},
      {"many attributes", "<div" + attributes(12'500) + ">x</div>",
       "<div" + attributes(50'000) + ">x</div>"},
      {"formatting elements of many attributes", repeat("<b" + attributes(2'000) + ">x", 8),
       repeat("<b" + attributes(2'000) + ">x", 32)},
  };
  using Clock = std::chrono::steady_clock;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto measure = [](const std::string& input, std::size_t& nodes, std::size_t& attrs) {
      const auto start = Clock::now();
      Document doc = html::dom::parse_fragment(input);
      nodes = doc.node_count();
      attrs = 0;
      for (const Node& n : html::dom::descendants(doc.root())) attrs += n.attributes().size();
      return Clock::now() - start;
    };
    // The fastest of five runs each, taken in turns so that both sizes meet the same load: a
    // run that another process held up says nothing of the parser's cost, and the first run
    // also pays the process's warm-up.
    std::size_t small_nodes = 0, small_attrs = 0, large_nodes = 0, large_attrs = 0;
    auto small_time = Clock::duration::max(), large_time = Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
      small_time = std::min(small_time, measure(row.small, small_nodes, small_attrs));
      large_time = std::min(large_time, measure(row.large, large_nodes, large_attrs));
    }
    for (const auto& [input, nodes, attrs] : {std::tuple{&row.small, small_nodes, small_attrs},
                                              std::tuple{&row.large, large_nodes, large_attrs}}) {
      EXPECT_LE(nodes, 2 * input->size() + html::nesting::kRecreatedAllowance);
      EXPECT_LE(attrs, (nodes + 1) * html::nesting::kMaxAttributes);
    }
    EXPECT_LE(large_nodes, 5 * small_nodes + 64);
    EXPECT_LT(large_time, 8 * small_time + std::chrono::milliseconds(50));
    EXPECT_LT(large_time, std::chrono::seconds(5));
  }
}

// The reopened elements' budget counts the bytes their clones carry against
// the markup's own tags: a comment or text in front buys none, and each
// clone of a tag with a long title costs that title. (A 1 MiB comment before
// 500 titled <b> and 2,200 "<p>x" built 1.1 million titled elements.)
TEST(ParseTest, PaddingBuysReopenedElementsNothing) {
  std::string formatting = "<p>";
  for (int i = 0; i < 200; ++i)
    formatting += "<b title=\"" + std::string(200, 't') + std::to_string(i) + "\">";
  formatting += "</p>" + repeat("<p>x", 400);
  const struct {
    const char* name;
    std::string padding;
  } rows[] = {
      {"comment", "<!--" + std::string(256 << 10, 'c') + "-->"},
      {"text", "<p>" + repeat("word ", 50'000) + "</p>"},
      {"none", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string input = row.padding + formatting;
    Document doc = html::dom::parse_fragment(input);
    std::size_t attribute_bytes = 0;
    for (const Node& n : html::dom::descendants(doc.root()))
      for (const auto& a : n.attributes()) attribute_bytes += a.name.size() + a.value.size();
    // The tags' own bytes once, the clones within as many again and the
    // allowance (all of them were built before: 16 MB).
    EXPECT_LE(attribute_bytes, 3 * formatting.size() + html::nesting::kRecreatedAllowance);
    const std::string text = doc.root().text_content();
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 400);
  }
}

// A tag with more attributes than the tree builder takes keeps its first
// ones as written, in source order, and a tag within the limit keeps all.
TEST(ParseTest, TagWithTooManyAttributesKeepsTheFirst) {
  std::string tag = "<a";
  const std::size_t limit = html::nesting::kMaxAttributes;
  for (std::size_t i = 0; i < limit + 10; ++i)
    tag += i % 3 == 0 ? " n" + std::to_string(i) + "='v\"" + std::to_string(i) + "'"
                      : " n" + std::to_string(i) + "=" + std::to_string(i);
  Document doc = html::dom::parse_fragment(tag + ">x</a><i q=1>y</i>");
  const Node* a = doc.root().first_child();
  ASSERT_TRUE(a && a->is("a"));
  ASSERT_EQ(a->attributes().size(), limit);
  EXPECT_EQ(a->attributes()[0], (html::dom::Attribute{"n0", "v\"0"}));
  EXPECT_EQ(a->attributes()[limit - 1].name, "n" + std::to_string(limit - 1));
  EXPECT_EQ(a->text_content(), "x");
  EXPECT_TRUE(inner(doc.root()).ends_with("\">x</a><i q=\"1\">y</i>")) << inner(doc.root());
}

// Nested markup far beyond what pages use: parsing stays fast because the
// nesting is capped before the tree builder, and every byte of text survives.
TEST(ParseTest, HostileNestingIsFlattenedAndKeepsText) {
  constexpr int kLevels = 100'000;
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"nested div", repeat("<div>x", kLevels)},
      {"nested span closed", repeat("<span>x", kLevels) + repeat("</span>", kLevels)},
      {"self-closed div", repeat("<div/>x", kLevels)},
      {"span around block", repeat("<span><div>x</span>", kLevels)},
      {"misnested b", repeat("<b><div>x</b>", kLevels)},
      {"reopened formatting",
       [] {
         std::string s;
         for (int i = 0; i < kLevels; ++i) s += "<div><b id=" + std::to_string(i) + "></div>x";
         return s;
       }()},
      {"nested tables", repeat("<table><tr><td>x", kLevels / 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = html::dom::parse_fragment(c.input);
    EXPECT_LE(max_depth(doc.root()), 4 * html::nesting::kMaxDepth);
    const std::string text = doc.root().text_content();
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), 'x')),
              std::count(c.input.begin(), c.input.end(), 'x'));
  }
}

class MutationTest : public ::testing::Test {
 protected:
  // <div id=a><p>one</p><p>two</p></div>
  void SetUp() override {
    doc_ = html::dom::parse_fragment("<div id=a><p>one</p><p>two</p></div>");
    div_ = doc_.root().first_child();
    first_ = div_->first_child();
    second_ = first_->next_sibling();
  }
  std::string html() const { return inner(doc_.root()); }

  Document doc_;
  Node* div_ = nullptr;
  Node* first_ = nullptr;
  Node* second_ = nullptr;
};

TEST_F(MutationTest, CreateAppendInsertAndAttributes) {
  Node& em = doc_.create_element("em");
  em.append_child(doc_.create_text("new"));
  EXPECT_TRUE(div_->insert_before(em, second_));
  Node& hr = doc_.create_element("hr");
  EXPECT_TRUE(div_->append_child(hr));
  div_->set_attr("id", "b");
  div_->set_attr("lang", "en");
  EXPECT_TRUE(div_->remove_attr("id"));
  EXPECT_FALSE(div_->remove_attr("id"));
  EXPECT_EQ(html(), "<div lang=\"en\"><p>one</p><em>new</em><p>two</p><hr></div>");
  EXPECT_EQ(em.parent(), div_);
  EXPECT_EQ(em.prev_sibling(), first_);
  EXPECT_EQ(div_->last_child(), &hr);
}

TEST_F(MutationTest, MovingANodeDetachesItFirst) {
  EXPECT_TRUE(div_->append_child(*first_));
  EXPECT_EQ(html(), "<div id=\"a\"><p>two</p><p>one</p></div>");
  EXPECT_TRUE(doc_.root().insert_before(*second_, div_));
  EXPECT_EQ(html(), "<p>two</p><div id=\"a\"><p>one</p></div>");
}

TEST_F(MutationTest, InvalidEditsChangeNothing) {
  Document other;
  Node& foreign = other.create_element("b");
  Node& text = doc_.create_text("t");
  const std::string before = html();
  EXPECT_FALSE(div_->append_child(foreign));                       // other document
  EXPECT_FALSE(first_->append_child(*div_));                       // cycle
  EXPECT_FALSE(div_->append_child(*div_));                         // itself
  EXPECT_FALSE(text.append_child(doc_.create_element("i")));       // text holds no children
  EXPECT_FALSE(div_->insert_before(text, first_->first_child()));  // ref not a child here
  EXPECT_FALSE(div_->append_child(doc_.root()));                   // the document node
  EXPECT_EQ(html(), before);
}

TEST_F(MutationTest, ReplaceUnwrapDetachAndRemoveChildren) {
  Node& h2 = doc_.create_element("h2");
  EXPECT_TRUE(first_->replace_with(h2));
  EXPECT_EQ(first_->parent(), nullptr);
  EXPECT_EQ(html(), "<div id=\"a\"><h2></h2><p>two</p></div>");
  div_->unwrap();
  EXPECT_EQ(html(), "<h2></h2><p>two</p>");
  second_->detach();
  EXPECT_EQ(html(), "<h2></h2>");
  // A detached node stays usable and can come back.
  EXPECT_TRUE(h2.append_child(*second_));
  EXPECT_EQ(html(), "<h2><p>two</p></h2>");
  doc_.root().remove_children();
  EXPECT_EQ(html(), "");
}

TEST_F(MutationTest, CloneCopiesDeepAcrossDocuments) {
  Document other = html::dom::parse_fragment("<section></section>");
  Node& copy = other.clone(*div_);
  EXPECT_EQ(copy.parent(), nullptr);
  other.root().first_child()->append_child(copy);
  div_->remove_attr("id");
  first_->first_child()->set_data("changed");
  EXPECT_EQ(inner(other.root()), "<section><div id=\"a\"><p>one</p><p>two</p></div></section>");
}

TEST_F(MutationTest, WalksInDocumentOrderAndSkipsSubtrees) {
  std::vector<std::string> seen;
  for (const Node& n : html::dom::descendants(doc_.root()))
    seen.push_back(n.is_element() ? n.name() : n.data());
  EXPECT_EQ(seen, (std::vector<std::string>{"div", "p", "one", "p", "two"}));
  EXPECT_EQ(first_->next_in_skipping_children(doc_.root()), second_);
  EXPECT_EQ(second_->first_child()->next_in(doc_.root()), nullptr);
  EXPECT_EQ(first_->first_child()->next_in(*first_), nullptr);  // stays inside the scope
  EXPECT_EQ(div_->text_content(), "onetwo");
  EXPECT_EQ(div_->first_element_child(), first_);
  EXPECT_EQ(first_->next_element_sibling(), second_);
}

// Walks keep facts in vectors indexed by node: every node, parsed, created,
// cloned or detached, needs its own slot below node_count().
TEST_F(MutationTest, EveryNodeHasItsOwnIndexBelowTheCount) {
  Node& created = doc_.create_element("em");
  Node& copy = doc_.clone(*div_);
  second_->detach();
  std::vector<const Node*> nodes{&doc_.root(), &created, second_};
  for (const Node& n : html::dom::descendants(doc_.root())) nodes.push_back(&n);
  for (const Node& n : html::dom::descendants(copy)) nodes.push_back(&n);
  nodes.push_back(&copy);
  std::vector<bool> taken(doc_.node_count());
  for (const Node* n : nodes) {
    ASSERT_LT(n->index(), doc_.node_count());
    EXPECT_FALSE(taken[n->index()]) << n->index();
    taken[n->index()] = true;
  }
  EXPECT_EQ(nodes.size(), doc_.node_count() - 1);  // the detached text "two" is the one missed
}

// Built through the API, so the parser's cap does not apply: every walk and
// the destruction of the document must cope with 100,000 levels.
TEST(DeepTreeTest, HundredThousandLevelsWalkCloneAndDestroy) {
  constexpr std::size_t kLevels = 100'000;
  auto doc = std::make_unique<Document>();
  Node* parent = &doc->root();
  for (std::size_t i = 0; i < kLevels; ++i) {
    Node& div = doc->create_element("div");
    ASSERT_TRUE(parent->append_child(div));
    parent = &div;
  }
  parent->append_child(doc->create_text("leaf"));
  EXPECT_EQ(doc->root().text_content(), "leaf");
  Node& copy = doc->clone(*doc->root().first_child());
  EXPECT_EQ(chain_depth(copy), kLevels);  // kLevels - 1 divs below the copy, then the text
  Document other = std::move(*doc);
  doc.reset();
  EXPECT_EQ(chain_depth(other.root()), kLevels + 1);
}

}  // namespace

}  // namespace core_html_dom_test
