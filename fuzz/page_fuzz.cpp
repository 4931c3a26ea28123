// Web pages: the tree built straight from the tokens, when the builder takes
// the page, is the full parser's node for node; the page never makes the
// full-text extractor fail other than with a message. The bytes are read as
// a page and also as a list of pieces of markup, since random bytes seldom
// make a page the builder takes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/feed/readability.h"
#include "core/html/dom.h"
#include "core/html/in_order.h"

namespace {

using html::dom::Node;

// Compares only what a node carries itself; its place among children and siblings is same_tree's
// part.
bool same_node(const Node& a, const Node& b) {
  return a.type() == b.type() && a.ns() == b.ns() && a.name() == b.name() &&
         a.attributes() == b.attributes();
}

// Walks both trees in step, without recursion.
bool same_tree(const Node& a_root, const Node& b_root) {
  // The two roots are not compared themselves. Two empty trees agree, since both pointers start
  // null and the loop never runs.
  const Node* a = a_root.first_child();
  const Node* b = b_root.first_child();
  while (a != nullptr && b != nullptr) {
    if (!same_node(*a, *b)) return false;
    // Equal nodes in the same visiting order do not prove equal shape: b followed by i, and i
    // inside b, both visit b and then i. In the first, b has a sibling and no child, in the second
    // a child and no sibling, so these two tests tell them apart.
    if ((a->first_child() == nullptr) != (b->first_child() == nullptr)) return false;
    if ((a->next_sibling() == nullptr) != (b->next_sibling() == nullptr)) return false;
    a = a->next_in(a_root);
    b = b->next_in(b_root);
  }
  // If one tree runs out first, the other pointer is still set, and the extra nodes count as a
  // difference.
  return a == nullptr && b == nullptr;
}

// The declared count must keep step with the list: a larger count would pad the array with empty
// views, which add nothing to a page, and a smaller one does not compile. Saved inputs pick pieces
// by position, so inserting or reordering entries changes the page an old input stands for.
constexpr std::array<std::string_view, 64> kPieces = {"<!DOCTYPE html>",
                                                      "<html lang=en>",
                                                      "</html>",
                                                      "<head>",
                                                      "</head>",
                                                      "<body class=b>",
                                                      "</body>",
                                                      "<title>T &amp; t</title>",
                                                      "<meta charset=utf-8>",
                                                      "<link rel=x href=y>",
                                                      "<script>a < b</script>",
                                                      "<style>p{}</style>",
                                                      "<p>",
                                                      "</p>",
                                                      "<div id=main>",
                                                      "</div>",
                                                      "<ul>",
                                                      "</ul>",
                                                      "<ol>",
                                                      "</ol>",
                                                      "<li>",
                                                      "</li>",
                                                      "<a href=\"/x?a=1&amp;b\">",
                                                      "</a>",
                                                      "<b>",
                                                      "</b>",
                                                      "<em>",
                                                      "</em>",
                                                      "<span>",
                                                      "</span>",
                                                      "<h1>",
                                                      "</h1>",
                                                      "<h2>",
                                                      "</h2>",
                                                      "<pre>",
                                                      "</pre>",
                                                      "<section>",
                                                      "</section>",
                                                      "<nav>",
                                                      "</nav>",
                                                      "<x-card>",
                                                      "</x-card>",
                                                      "<br>",
                                                      "<img src=i.jpg alt=\"\">",
                                                      "<hr>",
                                                      "<input>",
                                                      "<iframe>f</iframe>",
                                                      "<noscript>",
                                                      "</noscript>",
                                                      "<blockquote>",
                                                      "</blockquote>",
                                                      "<!--c-->",
                                                      "Words, more.",
                                                      " ",
                                                      "\n",
                                                      "\r\n",
                                                      "&#65;&nbsp;",
                                                      "&copy",
                                                      "<",
                                                      "<table><td>",
                                                      "<form>",
                                                      "<svg>",
                                                      "<textarea>",
                                                      "<!x>"};

// The builder may decline a page by returning nothing, and then there is nothing to compare. When
// it does answer, the full parser reads the same text as the reference, and a difference aborts so
// that the fuzzer keeps the input.
void check(std::string_view html) {
  if (std::optional<html::dom::Document> built = html::in_order::build_document(html)) {
    const html::dom::Document full = html::dom::parse_document_by_tree_builder(html);
    if (!same_tree(built->root(), full.root())) std::abort();
  }
}

}  // namespace

// The same input is tried twice, first as markup and then as a list of choices from kPieces. The
// two strings are independent, so a failure may come from either, and replaying the input repeats
// both.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  check(html);
  std::string assembled;
  // Each byte adds one piece, so bytes 12, 52 and 13 make a paragraph holding "Words, more.". As
  // 64 divides 256, each piece answers to exactly four byte values: 12, 76, 140 and 204 all open a
  // paragraph.
  for (std::size_t i = 0; i < size; ++i) assembled += kPieces[data[i] % kPieces.size()];
  // The assembled page is checked for equal trees alone; the extractor below gets only the raw
  // bytes.
  check(assembled);
  (void)feed::readability::extract_main_content(html, "https://example.com/dir/page.html");
  // Zero is the ordinary result for libFuzzer; a finding is signalled by aborting, not by the
  // return value.
  return 0;
}
