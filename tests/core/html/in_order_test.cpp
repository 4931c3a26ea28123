/*
 * Compares a quick document builder with the full parser: when the builder returns a tree, it must
 * print to the same text as the tree builder's tree for that input. The builder may also decline
 * and return nothing, so agreement alone would not show that it is of use. The tests therefore
 * also name pages it has to take and set a least share of random ones. Both trees go through one
 * printing helper, and the inputs come from fixed strings, fixture files and generators.
 */
#include "core/html/in_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/html/dom.h"
#include "core/html/nesting.h"
#include "tests/support/html_shapes.h"
#include "tests/support/paths.h"

namespace core_html_in_order_test {

namespace {

using html::dom::Node;
using html::dom::NodeType;

// The tree as a list of lines: one per node, with its depth, so that two text
// nodes side by side differ from one holding both.
std::string shape(const html::dom::Document& doc) {
  std::string out;
  // An explicit stack replaces recursion, so a deep tree uses heap and not call stack. The two
  // vectors are pushed and popped together; a node's depth sits at the same position as the node.
  std::vector<const Node*> pending{&doc.root()};
  std::vector<std::size_t> depths{0};
  while (!pending.empty()) {
    const Node* node = pending.back();
    const std::size_t depth = depths.back();
    pending.pop_back();
    depths.pop_back();
    // One space per level: a text in a p in the body is at depth 4, below #document, html, body
    // and p. A node hung at the wrong level thus changes the output even when the order of nodes
    // is the same.
    out.append(depth, ' ');
    switch (node->type()) {
      case NodeType::Document:
        out += "#document";
        break;
      case NodeType::Doctype:
        out += "<!DOCTYPE " + node->name() + ">";
        break;
      case NodeType::Element:
        // The namespace is printed because an SVG element and an HTML one can share a name.
        // Attributes follow in stored order, so a different order counts as a different tree.
        out += "<" + node->name() + " ns=" + std::to_string(static_cast<int>(node->ns()));
        for (const auto& a : node->attributes()) out += " " + a.name + "=\"" + a.value + "\"";
        out += ">";
        break;
      case NodeType::Text:
        out += "\"" + node->data() + "\"";
        break;
      case NodeType::Comment:
        out += "<!--" + node->data() + "-->";
        break;
    }
    out += '\n';
    std::vector<const Node*> children;
    for (const Node* c = node->first_child(); c; c = c->next_sibling()) children.push_back(c);
    // Pushed last to first, so that the first child is popped next and the lines come out in
    // document order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      pending.push_back(*it);
      depths.push_back(depth + 1);
    }
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps "\r\n" as it is in the file on platforms that would translate it, so the
  // parsers see the real line ends.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Pages of the kinds the builder takes, and now and then (`hostile`) pieces
// it must leave: the document-level modes (doctype, comments and white space
// around html, head and body, text after the body), head elements, the body's
// implied closes, and markup the tree builder rearranges.
std::string page_markup(std::mt19937& rng) {
  // True about once in `in` draws, so !chance(4) holds three times in four. Each call uses up a
  // random number: adding or removing one changes the pages that follow under the same seed.
  const auto chance = [&rng](int in) { return rng() % in == 0; };
  // Drawn once for the page, so about two pages in three are made of plain pieces alone. On the
  // others a pick that has odd pieces takes one about one time in four.
  const bool hostile = chance(3);
  // One of `plain`, or with hostile pages one of `odd` now and then.
  const auto pick = [&](std::initializer_list<const char*> plain,
                        std::initializer_list<const char*> odd = {}) {
    // The order of the tests matters: an empty `odd` must be ruled out before the modulo by its
    // size, and a page that is not hostile uses up no random number here.
    if (hostile && odd.size() > 0 && chance(4))
      return std::string(*(odd.begin() + rng() % odd.size()));
    return std::string(*(plain.begin() + rng() % plain.size()));
  };
  std::string s;
  if (chance(6)) s += pick({" ", "\n", "<!-- first -->", "\n<!--x-->\n"});
  if (!chance(3)) {
    s += pick({"<!DOCTYPE html>", "<!doctype HTML>",
               "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"x.dtd\">"},
              {"<!DOCTYPE svg>", "<!DOCTYPE>", "<!DOCTYPEhtml>"});
  }
  if (chance(4)) s += pick({"\n", " ", "<!-- a -->"}, {"x", "<!DOCTYPE html>"});
  if (!chance(4)) s += pick({"<html>", "<html lang=\"en\">", "<HTML Lang=en dir=ltr>"});
  if (chance(3)) s += pick({"\n", "  ", "<!--b-->"}, {"text", "</p>", "<html>"});
  // Kept so that the regular </head> below is written only after a <head>. The head's items are
  // written either way, which covers a head that is merely implied.
  const bool head = !chance(4);
  if (head) s += pick({"<head>", "<head id=h>"});
  const int head_items = static_cast<int>(rng() % 6);
  for (int i = 0; i < head_items; ++i) {
    s += pick({"\n", "<title>T &amp; t</title>", "<title></title>", "<meta charset=\"utf-8\">",
               "<link rel=stylesheet href=a.css>", "<script>var a = 1 < 2;</script>",
               "<script src=x.js></script>", "<style>p { color: red }</style>", "<!--c-->",
               "<base href=\"/\">", "<meta name=x content=\"a&b\">"},
              {"<noscript><style>x</style></noscript>", "<template>t</template>",
               "  text in the head", "<title>&bogus;</title>", "<head>", "</div>", "<title>x"});
  }
  if (head && !chance(4)) s += pick({"</head>", "</head>\n", "</head> ", "</head><!--d-->"});
  if (chance(3))
    s += pick({"\n", "<!--e-->"}, {"<meta name=late>", "<script>late()</script>", "</head>"});
  if (!chance(4)) s += pick({"<body>", "<body class=\"page\">", "<BODY onload=\"x()\">"});
  // Tags written and not yet closed by the generator's own count, not by the parser's. A p that a
  // later section closes implicitly stays on the list, so a stray </p> can follow.
  std::vector<std::string> open;
  const int steps = static_cast<int>(rng() % 60);
  for (int i = 0; i < steps; ++i) {
    // Of twenty values, six open a tag, four close one, five write text, three a piece complete in
    // itself and two a larger block. With nothing open, 6 to 9 fall through to text. Openings
    // outnumber closings, so pages tend to grow deeper.
    const int what = static_cast<int>(rng() % 20);
    if (what < 6) {
      // p stands in the list twice, so it is drawn twice as often as its neighbours.
      std::string tag =
          pick({"div",      "p",      "p",       "section", "article",    "main",   "nav",
                "aside",    "header", "footer",  "figure",  "figcaption", "ul",     "ol",
                "li",       "h1",     "h2",      "h3",      "blockquote", "pre",    "a",
                "b",        "em",     "span",    "strong",  "i",          "x-card", "o:p",
                "noscript", "center", "details", "summary", "label",      "font",   "dl"},
               {"table", "td", "form", "button", "svg", "dd", "math", "select", "nobr"});
      std::string attrs;
      if (chance(3)) {
        attrs += pick({" class=\"content\"", " id=main", " CLASS='a b'", " hidden",
                       " href=\"/x?a=1&amp;b=2\"", " title=\"&lt;&gt;\"", " a=1 a=2",
                       " style=\"display:none\""},
                      {" data-x=\"&copy\"", " a\"b=1", " =x"});
      }
      // HTML ignores this slash on elements such as div and p, so the tag goes on the open list
      // like the rest.
      if (chance(10)) attrs += "/";
      // An a inside an a is taken apart by the tree builder.
      if (tag == "a" && !hostile && std::find(open.begin(), open.end(), "a") != open.end())
        tag = "b";
      s += "<" + tag + attrs + ">";
      open.push_back(tag);
    } else if (what < 10 && !open.empty()) {
      // The matching end tag; on hostile pages now and then a misnested one.
      if (hostile && chance(6) && open.size() > 1) {
        // Closes the element one below the innermost and leaves the list as it was. With div and b
        // open this writes </div>, and later turns may still write </b> and a second </div>.
        s += "</" + open[open.size() - 2] + ">";
      } else {
        s += "</" + open.back() + ">";
        open.pop_back();
      }
    } else if (what < 15) {
      s += pick({"Some words, and more words.", " ", "\n", "a &amp; b &lt; c", "&nbsp;x",
                 "中文内容，还有。", "&#x41;&#66;", "line\r\nbreak\rhere", "  \t "},
                {"&unknown;", "&#0;", "\x01", "\xFF", "x &copy y", "<", "a<b"});
    } else if (what < 18) {
      // Nothing here goes on the open list. The pre pieces test the rule that one line break right
      // after <pre> is dropped: "<pre>\n\ny</pre>" keeps "\ny".
      s += pick({"<br>",
                 "<img src=\"i.jpg\" alt=\"\">",
                 "<hr>",
                 "<input type=text>",
                 "<wbr>",
                 "<!-- note -->",
                 "<script>s()</script>",
                 "<style>.x{}</style>",
                 "<iframe src=\"https://v.example/e\"></iframe>",
                 "<iframe>&lt;</iframe>",
                 "<embed src=a.swf>",
                 "<meta name=m>",
                 "<link rel=x>",
                 "<title>In body</title>",
                 "<source src=a.mp4>",
                 "<!---->",
                 "<!-- a -- b -->",
                 "<pre>\nx</pre>",
                 "<pre>\n\ny</pre>",
                 "<pre>x</pre>"},
                {"<?php x ?>", "</br>", "<script><!-- x --></script>", "<image src=x>", "</p>",
                 "<pre>&#10;x</pre>", "<!-->", "<textarea>\nt</textarea>", "<body>", "</span>"});
    } else if (std::find(open.begin(), open.end(), "a") == open.end()) {
      // The first piece holds a link, which must not land inside an open a, so with an a on the
      // list this turn adds nothing. Some pieces, such as "<li>loose", leave elements open that
      // the list does not know of.
      s += pick({"<p>A paragraph of text, with <a href=\"/l\">link</a>.</p>", "<p>x<p>y",
                 "<ul><li>one<li>two</ul>", "<li>loose", "<h1>a<h2>b</h2>", "<p>a<div>b</div>"},
                {"<b>x<p>y</b>", "<a>x<a>y", "<p><b>x</p>", "<table><tr><td>c</table>"});
    }
  }
  // Closes from the innermost outwards and gives up before each tag one time in three, so many
  // pages end with elements still open.
  while (!open.empty() && !chance(3)) {
    s += "</" + open.back() + ">";
    open.pop_back();
  }
  // Written whether or not the start tags were, and content may follow: text after </body> or
  // </html> still belongs to the body.
  if (!chance(3)) s += pick({"</body>", "</body>\n", "</body><!--f-->", "</BODY>"});
  if (chance(3)) s += pick({"\n", " ", "<!--g-->", "after", "<p>late</p>"}, {"</p>", "</body>"});
  if (!chance(3)) s += pick({"</html>", "</html>\n", "</html><!--h-->\n"});
  if (chance(4)) s += pick({"\n", "<!--i-->", " x"}, {"<div>y</div>", "</div>", "</html>"});
  return s;
}

// Whenever the builder takes a page, its tree is the full parser's, node for node.
TEST(InOrderTest, AgreesWithTheTreeBuilder) {
  // In "<html><p>a</html>b" the end tag leaves the p open, so b joins a in a single text node.
  std::vector<std::string> inputs = {
      "",
      " ",
      "x",
      "<!DOCTYPE html>",
      "<!DOCTYPE html><title>t</title>",
      "<!DOCTYPE "
      "html>\n<html>\n<head>\n<title>T</title>\n</head>\n<body>\n<p>x</p>\n</body>\n</html>\n",
      "<!-- a --><html><!-- b --><head></head><!-- c --><body>x</body><!-- d --></html><!-- e "
      "-->\n x",
      "  <title>a&amp;b</title>  text <p>y",
      "<!--x--><!DOCTYPE html><p>a",
      "<html><p>a</html>b",
      "<p>a</body> b <p>c",
      "<head></head> <body>",
      "<ul><li>a<li>b</ul>",
      "<pre>\nx</pre>",
      "<h1>a<h2>b</h2>",
      "<div><p>x</div>",
      "<p>a<iframe src=x>b</iframe>c",
      "<x-a><o:p>t</o:p></x-a>",
      "<script>a</script >b",
      "<title>a</title >",
      "<body><script>1</script></body>\n<script>2</script>",
      "<p>a\r\nb\rc</p>",
      "<div/><p/>",
      "\xEF\xBB\xBF<p>bom</p>",
      "<p>a\x01</p>",
  };
  // The directory is read at run time, so a page added to it joins the test without a change here.
  const std::filesystem::path fixtures = testing_support::fixtures_dir();
  for (const auto& entry : std::filesystem::directory_iterator(fixtures / "fulltext"))
    inputs.push_back(read_file(entry.path()));
  // Around the depth where the full parser starts to drop tags.
  for (std::size_t depth : {500, 505, 508, 509, 510, 511, 512, 513, 520, 600}) {
    // Block and inline elements take turns in the chain. The tail adds a few levels of its own, so
    // a chain just short of the limit is tested with tags that come closer to it.
    std::string deep;
    for (std::size_t i = 0; i < depth; ++i)
      deep += i % 3 == 0 ? "<div>" : i % 3 == 1 ? "<span>" : "<em>";
    inputs.push_back(deep + "<p>x<p>y<b>z</b><ul><li>a<li>b</ul>");
  }
  // The seed is fixed and the sequence of mt19937 is set by the standard, so a failing page turns
  // up again on the next run.
  std::mt19937 rng(15);
  for (int i = 0; i < 10000; ++i) inputs.push_back(page_markup(rng));

  std::size_t built = 0;
  for (const std::string& input : inputs) {
    std::optional<html::dom::Document> doc = html::in_order::build_document(input);
    if (!doc) continue;
    ++built;
    // Stops at the first difference and prints the input, as one cause could otherwise fail on
    // thousands of the random pages.
    ASSERT_EQ(shape(*doc), shape(html::dom::parse_document_by_tree_builder(input)))
        << "input: " << input;
    // The builder skips the depth limiter; it must take no page the limiter would change.
    ASSERT_FALSE(html::nesting::limit_depth(input).has_value()) << "input: " << input;
  }
  // The comparison means something only when the builder takes many pages.
  EXPECT_GT(built, inputs.size() / 5) << built << " of " << inputs.size() << " built";
}

// The shapes of an ordinary article page go the quick way.
TEST(InOrderTest, TakesPlainArticlePages) {
  std::string deep_page;  // deep, but short of the full parser's depth limit
  for (int i = 0; i < 500; ++i) deep_page += "<div>";
  deep_page += "<p>Deep, within the limit.</p>";
  // These pages leave out </li> and some </p>, so implied closes are part of what the builder has
  // to manage without declining.
  const std::string pages[] = {
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>News</title>"
      "<link rel=\"stylesheet\" href=\"/s.css\"><script>var x = 1;</script></head><body>"
      "<header class=\"site\"><nav><ul><li><a href=\"/\">Home</a><li><a href=\"/w\">World</a></ul>"
      "</nav></header><main><article><h1>Title</h1><p>Text, with <em>stress</em> and a "
      "<a href=\"/r\">link</a>.<p>More &amp; more.</p><figure><img src=\"a.jpg\" alt=\"\">"
      "<figcaption>Caption</figcaption></figure></article></main><aside><p>Side</p></aside>"
      "<footer>&copy; 2024</footer></body></html>\n",
      "<html><body><div id=\"content\"><h2>Post</h2><p>Body text.<br>Second line.</p><hr>"
      "<blockquote><p>Quote</p></blockquote><pre>\ncode\n</pre></div></body></html>",
      deep_page,
  };
  for (const std::string& page : pages) {
    std::optional<html::dom::Document> doc = html::in_order::build_document(page);
    // Here declining is a failure, and the assert also keeps the next line from reading an empty
    // optional.
    ASSERT_TRUE(doc.has_value()) << page;
    EXPECT_EQ(shape(*doc), shape(html::dom::parse_document_by_tree_builder(page)));
  }
}

// Well-formed tables, lists and figures build straight from the tokens, and
// whatever of the near misses the builder takes is the full parser's tree.
TEST(InOrderTest, AgreesOnTablesAndLists) {
  // Each shape runs bare and behind a doctype, because the two differ: without a doctype the page
  // is in quirks mode, where a <table> does not close an open p.
  for (const testing_support::MarkupShape& item : testing_support::table_and_list_shapes()) {
    for (const std::string& page :
         {std::string(item.html), "<!DOCTYPE html><body>" + std::string(item.html)}) {
      SCOPED_TRACE(page);
      std::optional<html::dom::Document> doc = html::in_order::build_document(page);
      // Shapes marked in_order have to be taken. The check does not end the test, which is why the
      // comparison below asks for `doc` again.
      if (item.in_order) {
        EXPECT_TRUE(doc.has_value());
      }
      if (doc) {
        EXPECT_EQ(shape(*doc), shape(html::dom::parse_document_by_tree_builder(page)));
      }
    }
  }
  // Tables closed from their cells, which the depth limiter's estimate keeps open.
  std::string closed_from_cells;
  // Each round closes its table and leaves one div open, so the real nesting grows by one a round,
  // to 300. Counting table, tr and td as still open would give four a round, or 1,200.
  for (int i = 0; i < 300; ++i) closed_from_cells += "<table><tr><td>x</table><div>";
  closed_from_cells += "<b>y</b>";
  // Declining this page is allowed; a tree, if there is one, must match.
  if (std::optional<html::dom::Document> doc = html::in_order::build_document(closed_from_cells)) {
    EXPECT_EQ(shape(*doc), shape(html::dom::parse_document_by_tree_builder(closed_from_cells)));
  }
  std::mt19937 rng(32);
  constexpr int kCases = 600;
  int plain_built = 0;
  for (int i = 0; i < kCases; ++i) {
    // Every third page is odd, starting with i = 0, which makes 200 of the 600.
    const bool odd = i % 3 == 0;
    const std::string page = testing_support::structured_markup(rng, odd);
    std::optional<html::dom::Document> doc = html::in_order::build_document(page);
    if (!doc) continue;
    // Adds one for a plain page. An odd page that was built is compared below but not counted.
    plain_built += !odd;
    ASSERT_EQ(shape(*doc), shape(html::dom::parse_document_by_tree_builder(page)))
        << "input: " << page;
  }
  // An exact count, so a single plain page declined fails the test. The division rounds up because
  // i = 0 is odd: 600 - 602 / 3 = 400, and with 601 cases there would be 201 odd pages.
  EXPECT_EQ(plain_built, kCases - (kCases + 2) / 3);
}

}  // namespace

}  // namespace core_html_in_order_test
