/*
 * Supplies HTML two ways: a fixed list of hand-written cases, each with the outcome expected of
 * it, and random articles, which come without such flags. An article is built by writers that
 * append to one string and call each other, from article to block to table, row and cell, where a
 * cell can start a list or another table. A depth argument passed down these calls ends the
 * recursion. The caller's random engine makes each choice, so the order of the draws is part of
 * the result.
 */
#include "tests/support/html_shapes.h"

#include <iterator>

namespace testing_support {

const std::vector<MarkupShape>& table_and_list_shapes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The second value of an entry is in_order, and kept copies it when left out. Only the
  // table with a tfoot gives a third value: it is in source order but not kept whole.
  static const std::vector<MarkupShape> shapes = {
      // Tables as articles write them, with the parts the tree builder implies.
      {"<table><tr><td>a</td><td>b</td></tr></table>", true},
      {"<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>1</td></tr></tbody></table>", true},
      {"<table>\n  <tr>\n    <td>a\n    <td>b\n  <tr><td>c\n</table>", true},
      {"<table><caption>Cap <b>x</b></caption><colgroup><col span=2><col></colgroup>"
       "<tr><td>1</table>",
       true},
      {"<table><col><col><tbody><tr><td>x</td></tr></tbody></table>", true},
      {"<table><td>lonely</td></table>", true},
      {"<table><tr><td><table><tr><td>inner</td></tr></table>outer</td></tr></table>", true},
      {"<table><tr><td><p>para<td><ul><li>x</ul></table>", true},
      {"<div><table><tr><td>a</td></tr></table></div>", true},
      {"<table><tbody><tr><td>a</tbody><tbody><tr><td>b</table>", true},
      {"<table><tr><th scope=col align=left>H<td colspan=2 rowspan=\"1\">D</tr></table>", true},
      {"<table><!-- c --><tr><td>a</td></tr> </table>", true},
      {"<table><tr><td>a</td></tr></table><p>after", true},
      {"<table><tr><td><a href=/x>link</a></td></tr></table>", true},
      {"<b><table><tr><td>x</td></tr></table></b>", true},
      {"<table><caption>c<tr><td>x</table>", true},
      {"<table><tr><td>a</td></tr></tbody></table>", true},
      {"<table><tr><td><p>a<td>b</table>", true},
      {"<table><tr><td><ul><li>a</ul></tr><tr><td>b</table>", true},
      // Closing a cell over other open elements is left to the tree builder.
      {"<table><tr><td><span>a<td>b</table>", false},
      {"<table><tr><td><em>a</tr><tr><td>b</table>", false},
      {"<li><table><tr><td><li>a</table>", true},
      {"<table><tr><td>a &amp; b&#32;</td>&#9;</tr></table>", true},
      {"<table><tr><td>a</td></tr><tfoot><tr><td>f</td></tr></tfoot></table>", true, false},
      // Definition lists, lists and figures.
      {"<dl><dt>term<dd>def<dt>t2<dd>d2</dl>", true},
      {"<dl><dt>a</dt><dd><p>x</dd></dl>", true},
      {"<dl><dd><dl><dd>nested</dl></dd></dl>", true},
      {"<dl><dt>a<p>b<dd>c</dl>", true},
      {"<figure><img src=a.jpg><figcaption>cap</figcaption></figure>", true},
      {"<ol><li>a<ol><li>b</ol><li>c</ol>", true},
      {"<ul><li><p>a<li>b</ul>", true},
      // A tag cut off by the end of the input, which the tree builder drops.
      {"<table><tr><td>x<td", true},
      {"<ul><li>a<li", true},
      {"<p>a<img src=\"x", true},
      {"<dl><dt>a</dt", true},
      // Near misses: foster parenting, ignored tags, quirks, tables closed early.
      {"<table>text</table>", false},
      {"<table><b>x</b></table>", false},
      {"<table><tr>text<td>a</table>", false},
      {"<table><tr><td>a</td>&nbsp;</tr></table>", false},
      {"<p><table><tr><td>x</table>", false},
      {"<td>stray</td>", false},
      {"<tr><td>stray</td></tr>", false},
      {"<table><tr><td>a</th></table>", false},
      {"<table><table><tr><td>x</table>", false},
      {"<table><tr><td>a</table></td>", false},
      {"<table><tr><td><div>a</td>b</table>", false},
      {"<table><script>x</script><tr><td>a</table>", false},
      {"<table><tr><td>a</td></tr></thead></table>", false},
      {"<table><colgroup>x</colgroup></table>", false},
      {"<table><tr><td>x</body>y</table>", false},
      {"<table><caption>c</caption></caption></table>", false},
      {"<div><table><tr><td></div>x</table>", false},
      {"<table><tr><td><a>a<table><tr><td><a>b</table></table>", false},
      {"<dl><dt><span>a<dd>b</dl>", false},
      {"<table><input type=hidden><tr><td>a</table>", false},
      {"<table><tr><td>a</td></tr></table></table>", false},
  };
  return shapes;
}

namespace {

// Writes one article from a grammar of weighted choices. End tags that HTML lets a writer omit are
// left out at random, so the same structure turns up in many spellings.
class Generator {
 public:
  Generator(std::mt19937& rng, bool odd) : rng_(rng), odd_(odd) {}

  std::string article() {
    std::string out;
    // One to five blocks, so an article is never empty. Taking the remainder of the engine's
    // output, rather than using a standard distribution, keeps a seed's result the same across
    // standard libraries.
    const int blocks = 1 + static_cast<int>(rng_() % 5);
    for (int i = 0; i < blocks; ++i) block(out, 0);
    return out;
  }

 private:
  // True about once in `in` draws, and each call uses up one draw. `in` must not be zero.
  bool chance(unsigned in) { return rng_() % in == 0; }
  template <std::size_t N>
  const char* pick(const char* const (&items)[N]) {
    return items[rng_() % N];
  }

  // Called after a row's end and after a table's end, so the piece lands either between rows or
  // outside the table. Without odd_ the test stops before drawing, so one seed gives different
  // articles with and without it.
  void maybe_odd(std::string& out) {
    static const char* const kOdd[] = {"stray", "<b>b</b>", "<td>c",   "</td>",      "</table>",
                                       "<p>p",  "&nbsp;",   "<table>", "</caption>", "<tr>"};
    if (odd_ && chance(25)) out += pick(kOdd);
  }

  void space(std::string& out) {
    // The two empty strings make it add nothing a third of the time.
    static const char* const kSpaces[] = {"", "", "\n", " ", "\n  ", "<!-- c -->"};
    out += pick(kSpaces);
  }

  void phrasing(std::string& out) {
    static const char* const kTexts[] = {"words", "a &amp; b", "中文", "1 &lt; 2", "x y"};
    static const char* const kInlines[] = {"b", "em", "span", "code", "a href=\"/l\"", "i"};
    const int parts = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < parts; ++i) {
      if (chance(3)) {
        const std::string tag = pick(kInlines);
        // The end tag takes the name up to the first space: `a href="/l"` closes as `</a>`. For
        // "b" the find gives npos, and substr then returns the whole name.
        out += "<" + tag + ">" + pick(kTexts) + "</" + tag.substr(0, tag.find(' ')) + ">";
      } else if (chance(6)) {
        out += "<img src=\"i.jpg\" alt=x>";
      } else {
        out += pick(kTexts);
      }
    }
  }

  void cell_content(std::string& out, int depth) {
    switch (rng_() % 8) {
      case 0:
        // Only a cell of an outermost table, at depth 0, may hold another table. One level down
        // this case falls through to the paragraph, so tables nest at most two deep.
        if (depth < 1) {
          table(out, depth + 1);
          break;
        }
        [[fallthrough]];
      case 1:
        out += "<p>";
        phrasing(out);
        // A paragraph left open is ended by the next cell, or by the end of its cell, row or
        // table.
        if (chance(2)) out += "</p>";
        break;
      case 2:
        list(out, depth + 1);
        break;
      default:
        phrasing(out);
    }
  }

  void row(std::string& out, int depth, bool header) {
    // Without its `<tr>` the cells rely on the tree builder to imply a row. If the row before also
    // left out its `</tr>`, they join that row instead.
    if (!chance(6)) out += chance(5) ? "<tr align=center>" : "<tr>";
    const int cells = 1 + static_cast<int>(rng_() % 3);
    for (int c = 0; c < cells; ++c) {
      const char* tag = header || chance(8) ? "th" : "td";
      out += std::string("<") + tag + (chance(6) ? " colspan=2" : "") + ">";
      cell_content(out, depth);
      // The name chosen above is reused, so a cell that has an end tag always has the matching
      // one.
      if (!chance(3)) out += std::string("</") + tag + ">";
      space(out);
    }
    if (!chance(3)) out += "</tr>";
    space(out);
    maybe_odd(out);
  }

  void table(std::string& out, int depth) {
    out += chance(4) ? "<table summary=\"s\">" : "<table>";
    space(out);
    if (chance(4)) {
      out += "<caption>";
      phrasing(out);
      // An open caption is ended by whichever table part follows, and at least one row always
      // does.
      if (!chance(3)) out += "</caption>";
    }
    if (chance(5)) {
      // Bare col elements make the tree builder imply the colgroup that the other spelling writes
      // out.
      out += chance(2) ? "<colgroup><col span=2><col></colgroup>" : "<col><col>";
      space(out);
    }
    if (chance(3)) {
      out += "<thead>";
      row(out, depth, true);
      if (!chance(3)) out += "</thead>";
    }
    const int sections = 1 + static_cast<int>(rng_() % 2);
    for (int s = 0; s < sections; ++s) {
      // The first section may leave out its `<tbody>`, but a second one always has it, since its
      // rows would otherwise run on in the section before. With the tag left out after an unclosed
      // thead, the rows land in that thead.
      const bool explicit_body = !chance(3) || s > 0;
      if (explicit_body) out += "<tbody>";
      const int rows = 1 + static_cast<int>(rng_() % 3);
      for (int r = 0; r < rows; ++r) row(out, depth, false);
      if (explicit_body && !chance(3)) out += "</tbody>";
      space(out);
    }
    if (chance(6)) {
      out += "<tfoot>";
      row(out, depth, false);
      out += "</tfoot>";
    }
    // Always written, unlike most end tags here, so that what follows stays outside the table.
    out += "</table>";
    maybe_odd(out);
  }

  void list(std::string& out, int depth) {
    if (chance(3)) {
      out += "<dl>";
      const int items = 1 + static_cast<int>(rng_() % 4);
      for (int i = 0; i < items; ++i) {
        // Terms and definitions are drawn independently, so a list may open with a dd or hold
        // several of one kind in a row. Neither gets an end tag: the next item or the `</dl>` ends
        // it.
        out += chance(2) ? "<dt>" : "<dd>";
        // Nesting stops at depth 3. There the depth test fails first and no draw is used.
        if (depth < 3 && chance(5)) {
          list(out, depth + 1);
        } else {
          phrasing(out);
        }
      }
      out += "</dl>";
      return;
    }
    const char* tag = chance(2) ? "ul" : "ol";
    out += std::string("<") + tag + ">";
    const int items = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < items; ++i) {
      out += "<li>";
      if (depth < 3 && chance(4)) {
        list(out, depth + 1);
      } else if (chance(4)) {
        // This paragraph never gets an end tag, so the end of its item has to close it.
        out += "<p>";
        phrasing(out);
      } else {
        phrasing(out);
      }
      if (chance(2)) out += "</li>";
      space(out);
    }
    out += std::string("</") + tag + ">";
  }

  void block(std::string& out, int depth) {
    // Out of six draws, two give a table, one a list, one a figure and two a paragraph.
    switch (rng_() % 6) {
      case 0:
      case 1:
        table(out, depth);
        break;
      case 2:
        list(out, depth);
        break;
      case 3:
        out += "<figure><img src=\"/f.jpg\" srcset=\"/f2.jpg 2x\"><figcaption>";
        phrasing(out);
        out += "</figcaption></figure>";
        break;
      default:
        out += "<p>";
        phrasing(out);
        out += "</p>";
    }
    space(out);
  }

  // The caller's engine, not a copy: each article moves it on, so calls in a row with one engine
  // carry on its sequence.
  std::mt19937& rng_;
  bool odd_;
};

}  // namespace

std::string structured_markup(std::mt19937& rng, bool odd) { return Generator(rng, odd).article(); }

}  // namespace testing_support
