/*
 * Checks that parsed or hand-built HTML trees are written out as markup that reads back as the
 * same tree. Most tests parse a fragment, serialise it and compare strings, in the default mode or
 * in the standard one, which escapes fewer characters in attribute values. The last test brings in
 * a second parser: html5lib, run through a Python script, and a C++ walk over our own tree both
 * produce the same indented text dump, so trees from the two parsers can be compared as strings.
 * That test is skipped where Python with html5lib cannot be found.
 */
#include "core/html/serialize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "core/html/dom.h"
#include "tests/support/temp_dir.h"

namespace core_html_serialize_test {

namespace {

using html::dom::Document;
using html::dom::Node;
using html::serialize::Options;

// With this off, attribute values keep <, > and ' as they are and only &, the no-break space and
// the double quote are escaped. The default options escape all six.
const Options kStandard{.escape_markup_in_attributes = false};

// The parsed document is a temporary that lives until the end of the return statement, long enough
// for inner_html to build its own string from the root.
std::string round_trip(std::string_view fragment, const Options& options = {}) {
  return html::serialize::inner_html(html::dom::parse_fragment(fragment).root(), options);
}

// The expected text is the normalised form, not always the input: names are lowercased, implied
// tags such as tbody appear and CDATA turns into escaped text. For pre, the parser drops one
// leading newline, so "\n\nline" is held as "\nline" and the serialiser has to write an extra
// newline to keep the remaining one; "\nx" is held as "x" and needs none.
TEST(SerializeTest, TrickyMarkupRoundTrips) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"<P CLASS=a>x<BR/>y</p>", "<p class=\"a\">x<br>y</p>"},
      {"<img src=a alt>", "<img src=\"a\" alt=\"\">"},
      {"<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>"},
      {"<table><tr><td>1<td>2</table>",
       "<table><tbody><tr><td>1</td><td>2</td></tr></tbody></table>"},
      {"<p>a<ul><li>b</ul>", "<p>a</p><ul><li>b</li></ul>"},
      {"1 &lt; 2 &amp;&amp; 3 > 2&nbsp;&copy;", "1 &lt; 2 &amp;&amp; 3 &gt; 2&nbsp;\u00a9"},
      {"<script>if (a < b && c) x = '</p>';</script>",
       "<script>if (a < b && c) x = '</p>';</script>"},
      {"<style>p > a { content: \"&amp;\" }</style>",
       "<style>p > a { content: \"&amp;\" }</style>"},
      {"<xmp><b>&amp;</b></xmp><iframe><p>x</iframe><noembed><i></noembed>",
       "<xmp><b>&amp;</b></xmp><iframe><p>x</iframe><noembed><i></noembed>"},
      {"<noscript><img src=a>&lt;b&gt;</noscript>",
       "<noscript><img src=\"a\">&lt;b&gt;</noscript>"},
      {"<textarea><b>&amp;</textarea>", "<textarea>&lt;b&gt;&amp;</textarea>"},
      {"<pre>\n\nline</pre><pre>\nx</pre>", "<pre>\n\nline</pre><pre>x</pre>"},
      {"<!-- a -- b --><div>a<!---->b</div>", "<!-- a -- b --><div>a<!---->b</div>"},
      {"<svg viewBox='0 0 1 1'><foreignObject><p>a</p></foreignObject>"
       "<a xlink:href='#x'>y</a><path/><![CDATA[<c&>]]></svg>",
       "<svg viewBox=\"0 0 1 1\"><foreignObject><p>a</p></foreignObject>"
       "<a xlink:href=\"#x\">y</a><path></path>&lt;c&amp;&gt;</svg>"},
      {"<template><td>c</td></template>", "<template><td>c</td></template>"},
      {"<input disabled><hr noshade><wbr>", "<input disabled=\"\"><hr noshade=\"\"><wbr>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(round_trip(c.input), c.expected);
  }
}

TEST(SerializeTest, EscapesAttributeValuesAndText) {
  // Holds each character that some mode escapes, so the three calls below differ just where their
  // rules do: text escapes < and > but leaves both kinds of quote alone.
  const std::string value = "a&b\u00a0\"q\" 'y' <t>";
  EXPECT_EQ(html::serialize::escape_attribute(value, kStandard),
            "a&amp;b&nbsp;&quot;q&quot; 'y' <t>");
  EXPECT_EQ(html::serialize::escape_attribute(value),
            "a&amp;b&nbsp;&quot;q&quot; &#39;y&#39; &lt;t&gt;");
  EXPECT_EQ(html::serialize::escape_text(value), "a&amp;b&nbsp;\"q\" 'y' &lt;t&gt;");
  EXPECT_EQ(html::serialize::escape_text("\xC2"), "\xC2");  // a lone lead byte is not U+00A0
}

// Markup that hides an attribute inside another one's value: a pattern
// search over the standard serialisation sees a second src (and an
// onerror), the default serialisation leaves it nothing but the real one.
TEST(SerializeTest, AttributeInsideAValueStaysInsideIt) {
  const char* input = "<img alt=\"x src='y' onerror='alert(1)'\" src=\"a\">";
  // Matches src or poster after white space, followed by an equals sign and a quoted value. The
  // raw string needs its own delimiter because the pattern contains a parenthesis followed by a
  // double quote.
  const std::regex src_attr(R"re(\s(?:src|poster)\s*=\s*("([^"]*)"|'([^']*)'))re",
                            std::regex::icase);
  // Counts non-overlapping matches. The iterators point into the string passed in, so it has to be
  // a named string or otherwise outlive the count.
  const auto count_src = [&](const std::string& html) {
    return std::distance(std::sregex_iterator(html.begin(), html.end(), src_attr),
                         std::sregex_iterator());
  };

  const std::string standard = round_trip(input, kStandard);
  // One match is the src='y' inside the alt value, the other the real src="a".
  EXPECT_EQ(count_src(standard), 2);

  const std::string out = round_trip(input);
  EXPECT_EQ(out, "<img alt=\"x src=&#39;y&#39; onerror=&#39;alert(1)&#39;\" src=\"a\">");
  // In the default form the inner src= is followed by &#39; and not by a quote, so the pattern
  // passes over it.
  EXPECT_EQ(count_src(out), 1);
  // Read back, the element has exactly its two attributes and their values.
  Document again = html::dom::parse_fragment(out);
  // Comparing the whole vector checks order and count as well as values: the references must
  // decode to plain quotes again and no onerror attribute may appear.
  EXPECT_EQ(
      again.root().first_child()->attributes(),
      (std::vector<html::dom::Attribute>{{"alt", "x src='y' onerror='alert(1)'"}, {"src", "a"}}));
}

TEST(SerializeTest, EditedTreesSerialise) {
  Document doc;
  Node& p = doc.create_element("p");
  doc.root().append_child(p);
  p.set_attr("title", "t");
  p.set_attr("bad name", "x");  // cannot be written as one attribute
  // An empty name cannot be written either; the expected markup below has title alone.
  p.set_attr("", "x");
  p.append_child(doc.create_text("<b>"));
  Node& img = doc.create_element("img");
  p.append_child(img);
  img.append_child(doc.create_text("lost"));  // void elements have no content
  Node& script = doc.create_element("script");
  p.append_child(script);
  // Text in a script is written raw, while the same kind of text directly in p is escaped. This
  // holds even when the text node is serialised by itself, so the serialiser has to look at its
  // parent.
  script.append_child(doc.create_text("a<b"));
  EXPECT_EQ(html::serialize::outer_html(p),
            "<p title=\"t\">&lt;b&gt;<img><script>a<b</script></p>");
  // The child added to img is still in the tree, but inner_html must leave it out just as
  // outer_html does.
  EXPECT_EQ(html::serialize::inner_html(img), "");
  EXPECT_EQ(html::serialize::outer_html(*script.first_child()), "a<b");
  doc.root().insert_before(doc.create_doctype("html"), &p);
  // The doctype takes 15 characters and "<p " three more, hence 18. The document root adds no tag
  // of its own.
  EXPECT_EQ(html::serialize::outer_html(doc.root()).substr(0, 18), "<!DOCTYPE html><p ");
}

TEST(SerializeTest, HundredThousandLevels) {
  // The tree is built and written without the parser, at a depth where a function calling itself
  // once per level could run out of stack.
  constexpr int kLevels = 100'000;
  Document doc;
  Node* parent = &doc.root();
  for (int i = 0; i < kLevels; ++i) {
    Node& span = doc.create_element("span");
    parent->append_child(span);
    parent = &span;
  }
  parent->append_child(doc.create_text("x"));
  const std::string out = html::serialize::inner_html(doc.root());
  // Each level gives 6 characters for the start tag and 7 for the end tag, plus one for the x:
  // 1,300,001 in all.
  EXPECT_EQ(out.size(), kLevels * (6 + 7) + 1);
  // The innermost start tag begins 6 characters before the end of the 600,000 characters of start
  // tags, and 6 + 1 + 7 = 14 characters cover it, the x and the first end tag.
  EXPECT_EQ(out.substr(kLevels * 6 - 6, 14), "<span>x</span>");
}

// Our serialisation, read back by an independent HTML5 parser, must give the
// tree we serialised, in both escaping modes.
class Html5libOracleTest : public ::testing::Test {
 protected:
  // Tries the import itself and goes by the exit status, so an interpreter without html5lib is
  // passed over. An empty result means that none was usable, and the caller skips the test.
  static std::string python() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      const std::string probe = std::string(candidate) + " -c 'import html5lib' 2>/dev/null";
      if (std::system(probe.c_str()) == 0) return candidate;
    }
    return {};
  }

  // Dumps of the fragments as html5lib parses them in a body context.
  std::vector<std::string> html5lib_dumps(const std::string& py,
                                          const std::vector<std::string>& fragments) {
    const std::string in = (dir_ / "in.json").string();
    const std::string out = (dir_ / "out.json").string();
    const std::string script = (dir_ / "dump.py").string();
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the script reads it. The same goes for the script file.
    std::ofstream(in) << nlohmann::json(fragments).dump();
    // Prints one line per node, indented two spaces per level, with attributes sorted one level
    // deeper and strings quoted as JSON. Neighbouring text tokens are joined first, because the
    // walker reports spaces and other characters separately. Any change to this format has to be
    // made in dump() below as well, or equal trees will compare as different.
    std::ofstream(script) << R"py(
import json, sys, html5lib
HTML, SVG, MATH = ("http://www.w3.org/1999/xhtml", "http://www.w3.org/2000/svg",
                   "http://www.w3.org/1998/Math/MathML")
NS = {HTML: "", SVG: "svg ", MATH: "math "}
XMLNS = "http://www.w3.org/2000/xmlns/"
PREFIX = {None: "", "http://www.w3.org/1999/xlink": "xlink:",
          "http://www.w3.org/XML/1998/namespace": "xml:", XMLNS: "xmlns:"}
def attr_name(ns, name):
    return "xmlns" if ns == XMLNS and name == "xmlns" else PREFIX[ns] + name
def dump(src):
    out, depth, text = [], 0, None
    for t in html5lib.getTreeWalker("etree")(html5lib.parseFragment(src, container="body")):
        if t["type"] in ("Characters", "SpaceCharacters"):
            text = (text or "") + t["data"]
            continue
        if text is not None:
            out.append("  " * depth + json.dumps(text, ensure_ascii=False))
            text = None
        if t["type"] in ("StartTag", "EmptyTag"):
            out.append("  " * depth + "<" + NS[t["namespace"]] + t["name"] + ">")
            for n, v in sorted((attr_name(ns, n), v) for (ns, n), v in t["data"].items()):
                out.append("  " * (depth + 1) + n + "=" + json.dumps(v, ensure_ascii=False))
            depth += t["type"] == "StartTag"
        elif t["type"] == "EndTag":
            depth -= 1
        elif t["type"] == "Comment":
            out.append("  " * depth + "<!--" + t["data"] + "-->")
    if text is not None:
        out.append("  " * depth + json.dumps(text, ensure_ascii=False))
    return "\n".join(out)
with open(sys.argv[1], encoding="utf-8") as f:
    docs = json.load(f)
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump([dump(d) for d in docs], f, ensure_ascii=False)
)py";
    const std::string cmd = py + " " + script + " " + in + " " + out;
    // An ASSERT macro cannot be used in a function that returns a value, so a failed script is
    // recorded here and execution goes on; if no output was written, the parse below throws.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream result(out);
    return nlohmann::json::parse(result).get<std::vector<std::string>>();
  }

  // The same dump of our tree.
  static std::string dump(const Node& root) {
    std::vector<std::string> lines;
    std::string text;
    // Kept apart from the string so that an empty text node still yields a line, as the script's
    // test against None does.
    bool in_text = false;
    int depth = 0;
    // Writes the collected text at the current depth. It therefore has to run before depth goes
    // down and before another node's line is added.
    const auto flush = [&] {
      if (in_text) lines.push_back(std::string(2 * depth, ' ') + nlohmann::json(text).dump());
      text.clear();
      in_text = false;
    };
    const Node* n = root.first_child();
    while (n) {
      if (n->is_text()) {
        text += n->data();
        in_text = true;
      } else {
        flush();
      }
      if (n->is_element()) {
        // These prefixes must equal the NS table in the script; HTML elements have none.
        const char* ns = n->ns() == html::dom::Namespace::Svg      ? "svg "
                         : n->ns() == html::dom::Namespace::MathMl ? "math "
                                                                   : "";
        lines.push_back(std::string(2 * depth, ' ') + "<" + ns + n->name() + ">");
        // Sorts a copy, leaving the order in the tree as the serialiser will need it. The script
        // sorts by name too, so attribute order plays no part in the comparison.
        auto attrs = n->attributes();
        std::sort(attrs.begin(), attrs.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& a : attrs)
          lines.push_back(std::string(2 * depth + 2, ' ') + a.name + "=" +
                          nlohmann::json(a.value).dump());
      } else if (n->type() == html::dom::NodeType::Comment) {
        lines.push_back(std::string(2 * depth, ' ') + "<!--" + n->data() + "-->");
      }
      // Walks by child, sibling and parent links instead of recursion. An element's line is
      // already written at this point, so its children come right after it, one level deeper.
      if (n->first_child()) {
        ++depth;
        n = n->first_child();
        continue;
      }
      // Climbs until a node has a next sibling, and ends the walk on reaching the root. For
      // "<p>a</p>" the text is collected at depth 1; climbing to p flushes it with two spaces
      // before depth returns to 0, then p has no sibling and its parent is the root, so n becomes
      // null.
      while (n && !n->next_sibling()) {
        n = n->parent() == &root ? nullptr : n->parent();
        if (n) {
          flush();
          --depth;
        }
      }
      if (n) n = n->next_sibling();
    }
    // Text at the end of the top level has no later node to flush it.
    flush();
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

  // Holds the input, output and script files, which each call of html5lib_dumps overwrites.
  testing_support::TempDir dir_;
};

TEST_F(Html5libOracleTest, IndependentParserReadsBackTheSameTree) {
  const std::string py = python();
  if (py.empty()) GTEST_SKIP() << "python3 with html5lib is not installed";
  const std::vector<std::string> corpus = {
      "<p title='a \"b\" &amp; c'>1 &lt; 2 &amp;&amp; 3 &gt; 2&nbsp;x</p>",
      "<img alt=\"x src='y' onerror='alert(1)'\" src=\"a\">",
      "<a href=\"?a=1&amp;b=<2>\" title=\"&quot;&#39;&lt;&gt;\">l</a>",
      "<script>if (a < b && c > d) { s = \"</p>\"; }</script><style>a>b{}</style>",
      "<noscript><img src=a alt=\"<b>\"></noscript><xmp><b>x</b>&amp;</xmp>",
      "<iframe><p>x</iframe><noembed><i></noembed><noframes>&lt;</noframes>",
      "<textarea>\n&lt;b&gt;</textarea><title>&amp;t</title><pre>\n\nline</pre>",
      "<listing>\n\ny</listing><pre>\nz</pre>",
      "<svg viewBox=\"0 0 1 1\"><foreignObject><p>a</p></foreignObject>"
      "<a xlink:href=\"#x\">y</a><![CDATA[<c&>]]><style>a<b</style></svg>",
      "<math><mi>x</mi><annotation-xml encoding=\"text/html\"><div>h</div></annotation-xml></math>",
      "<table><caption>c</caption><tr><td>1<td>2</table><b><i>x</b>y</i>",
      "<ul><li>a<li>b</ul><dl><dt>t<dd>d</dl><select><option>1<option>2</select>",
      "<!-- a -- b --><br/><hr noshade><input disabled><div>a<!---->b</div>",
      "<p>\u00a0\u00a0x &copy; &#x1F600; caf&eacute; \xe4\xb8\xad\xe6\x96\x87</p>",
      "<form><input name=a value='\"'></form><button>b</button>",
  };
  // The original fragments are parsed by html5lib once, since that answer does not depend on the
  // escaping mode.
  const std::vector<std::string> expected = html5lib_dumps(py, corpus);
  ASSERT_EQ(expected.size(), corpus.size());

  for (const Options& options : {Options{}, kStandard}) {
    std::vector<std::string> ours, written;
    for (const std::string& fragment : corpus) {
      Document doc = html::dom::parse_fragment(fragment);
      ours.push_back(dump(doc.root()));
      written.push_back(html::serialize::inner_html(doc.root(), options));
    }
    const std::vector<std::string> read_back = html5lib_dumps(py, written);
    // The loop below indexes all the lists by corpus position, so a short answer must end the test
    // here.
    ASSERT_EQ(read_back.size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      SCOPED_TRACE(corpus[i]);
      // Comparing the first parse separately tells the causes apart: a mismatch here lies in how
      // the input was parsed, one in the next check in what was written.
      EXPECT_EQ(ours[i], expected[i]) << "our parse differs from html5lib's";
      EXPECT_EQ(read_back[i], ours[i]) << "serialised: " << written[i];
    }
  }
}

}  // namespace

}  // namespace core_html_serialize_test
