#include "core/html/nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace core_html_nesting_test {

namespace {

using html::nesting::limit_depth;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Long pages whose elements close implicitly stay shallow in the tree
// builder; the estimate must see that too, or real content would be cut.
TEST(NestingTest, ShallowPagesAreLeftAlone) {
  constexpr int kMany = 5'000;
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"unclosed paragraphs", repeat("<p>x", kMany)},
      {"unclosed list items", "<ul>" + repeat("<li>x", kMany)},
      {"unclosed definitions", "<dl>" + repeat("<dt>x<dd>y", kMany)},
      {"unclosed rows and cells", "<table>" + repeat("<tr><td>a<td>b", kMany)},
      {"tables closed from their cells", repeat("<table><tr><td>a</table>", kMany)},
      {"rows closed from their cells", "<table>" + repeat("<tr><td>a</tr>", kMany)},
      {"unclosed options", "<select>" + repeat("<option>x", kMany)},
      {"void elements", repeat("<img src=a><br><input>", kMany)},
      {"self-closed svg", "<svg>" + repeat("<path d='M0'/>", kMany) + "</svg>"},
      {"closed siblings", repeat("<div><span>x</span></div>", kMany)},
      {"unclosed font per paragraph", repeat("<p><font color=red>x", kMany)},
      {"misnested inline", repeat("<b><i>x</b></i>", kMany)},
      {"markup inside script", "<script>" + repeat("<div>", kMany) + "</script>"},
      {"markup inside comment", "<!--" + repeat("<div>", kMany) + "-->"},
      {"comment closed by --!>", "<!--" + repeat("<div>", kMany) + "--!><p>x"},
      {"markup inside svg CDATA", "<svg><![CDATA[" + repeat("<div>", kMany) + "]]></svg>"},
      {"quoted '>'", repeat("<div title='>'>x</div>", kMany)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(limit_depth(c.input, 64).has_value());
  }
}

TEST(NestingTest, DropsOnlyTheTagsBeyondTheLimit) {
  EXPECT_EQ(limit_depth("<div><div><div><b>x</b></div></div></div>y", 2),
            "<div><div>x</div></div>y");
  // Unclosed elements count while they stay open.
  EXPECT_EQ(limit_depth("<span a=1><span a=2><span a=3>x", 2), "<span a=1><span a=2>x");
  // Self-closing syntax does not close an HTML element.
  EXPECT_EQ(limit_depth("<div/><div/><div/>x", 2), "<div/><div/>x");
}

// Formatting elements a block closed are reopened before each text; past
// the budget their start tags go, so the text after them is no longer
// formatted, while a few of them reopened on every paragraph stay.
TEST(NestingTest, ReopeningPastTheBudgetDropsTheLingeringStartTags) {
  std::string opened;
  for (int i = 0; i < 500; ++i) opened += "<b id=" + std::to_string(i) + ">";
  const std::string paragraphs = repeat("<p>x", 4'000);
  EXPECT_EQ(limit_depth("<p>" + opened + "</p>" + paragraphs), "<p></p>" + paragraphs);
  EXPECT_FALSE(limit_depth("<p><b><i>x</p>" + paragraphs).has_value());
  // Closed ones are not reopened and cost nothing.
  EXPECT_FALSE(limit_depth("<p>" + opened + repeat("</b>", 500) + "</p>" + paragraphs).has_value());
  // Each new <a> takes the one before it off the list, so anchors written "<a name=x/>" (as
  // books made from DocBook do) linger one at a time and none of them is dropped.
  std::string anchors;
  for (int i = 0; i < 3'000; ++i)
    anchors += "<p><a name=\"section-" + std::to_string(i) + "\" data-tl-anchor=\"section-" +
               std::to_string(i) + "\" />Section " + std::to_string(i) + "</p>";
  EXPECT_FALSE(limit_depth(anchors).has_value());
}

TEST(NestingTest, KeepsTheFirstAttributesOfATagWithTooMany) {
  const std::size_t limit = html::nesting::kMaxAttributes;
  std::string kept, extra;
  for (std::size_t i = 0; i < limit; ++i)
    kept += " k" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
  for (int i = 0; i < 50; ++i) extra += " x" + std::to_string(i);
  // The first three take the places of the last three kept.
  const std::string first_kept = kept.substr(0, kept.rfind(" k" + std::to_string(limit - 3)));
  EXPECT_EQ(limit_depth("<DIV a='1\"2' b=3 c" + kept + extra + ">t</div>"),
            "<DIV a=\"1&quot;2\" b=\"3\" c" + first_kept + ">t</div>");
  EXPECT_EQ(limit_depth("<svg><path" + kept + extra + "/></svg>"),
            "<svg><path" + kept + "/></svg>");
  EXPECT_EQ(limit_depth("<p>t</p" + kept + extra + ">"), "<p>t</p>");
  EXPECT_FALSE(limit_depth("<div" + kept + ">t</div>" + repeat(" ", 1000)).has_value());
}

TEST(NestingTest, RawTextElementsAreNeverDropped) {
  // Dropping <script> or <textarea> would turn their text into live markup.
  const std::string deep = "<div><div>";
  EXPECT_EQ(limit_depth(deep + "<div><script><img src=x onerror=f()></script>", 2),
            deep + "<script><img src=x onerror=f()></script>");
  EXPECT_EQ(limit_depth(deep + "<i><textarea></div><b></textarea>", 2),
            deep + "<textarea></div><b></textarea>");
}

}  // namespace

}  // namespace core_html_nesting_test
