#include "core/ebook/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/ebook/epub.h"
#include "core/feed/sanitize.h"
#include "core/html/tokenizer.h"
#include "tests/support/zip_build.h"

namespace links_test {

using ebook::links::ChapterIndex;
using ebook::links::mark_anchors;
using ebook::links::rewrite_chapter_links;

TEST(EbookLinks, AnchorsKeepTheirNames) {
  struct Row {
    const char* name;
    const char* body;
    const char* marked;
  };
  const Row rows[] = {
      {"id on any element", "<h2 id=\"s1\">T</h2>", "<h2 data-tl-anchor=\"s1\" id=\"s1\">T</h2>"},
      {"legacy a name", "<a name='n'>x</a>", "<a data-tl-anchor=\"n\" name='n'>x</a>"},
      {"id wins over name", "<a name=\"n\" id=\"i\">",
       "<a data-tl-anchor=\"i\" name=\"n\" id=\"i\">"},
      {"a quote in the value", "<p id='say\"hi'>",
       "<p data-tl-anchor=\"say&quot;hi\" id='say\"hi'>"},
      {"references decoded and written again", "<p ID=\"a&amp;b&#x41;\">",
       "<p data-tl-anchor=\"a&amp;bA\" ID=\"a&amp;b&#x41;\">"},
      // Both quotes in an unquoted value used to give a mark no link could reach.
      {"both quotes, unquoted", "<p id=a\"b'c>", "<p data-tl-anchor=\"a&quot;b&#39;c\" id=a\"b'c>"},
      {"markup in the value", "<p id=\"<b>&lt;\">",
       "<p data-tl-anchor=\"&lt;b&gt;&lt;\" id=\"<b>&lt;\">"},
      {"name on other elements is no anchor", "<div name=\"n\">", "<div name=\"n\">"},
      {"empty id", "<p id=\"\">", "<p id=\"\">"},
      {"already marked", "<p data-tl-anchor=\"x\" id=\"y\">", "<p data-tl-anchor=\"x\" id=\"y\">"},
      {"text that reads like a tag", "<p>id=\"x\"</p><!-- <p id=\"c\"> -->",
       "<p>id=\"x\"</p><!-- <p id=\"c\"> -->"},
      {"raw text", "<style>p id=\"s\"</style>", "<style>p id=\"s\"</style>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mark_anchors(row.body), row.marked);
  }
}

TEST(EbookLinks, ChapterLinksPointAtChapters) {
  const ChapterIndex chapters = {
      {"OEBPS/Text/c1.xhtml", 0}, {"OEBPS/Text/c2.xhtml", 1}, {"OEBPS/Other/my file.xhtml", 2}};
  struct Row {
    const char* name;
    const char* href;
    const char* rewritten;  // the href written back
  };
  const Row rows[] = {
      {"another chapter", "c2.xhtml", "#c1"},
      {"a place in another chapter", "c2.xhtml#p3", "#c1:p3"},
      {"a place in this chapter", "#top", "#c0:top"},
      {"this chapter by name", "c1.xhtml", "#c0"},
      {"climbing out and back", "../Text/c2.xhtml?x=1#p", "#c1:p"},
      {"percent escapes", "../Other/my%20file.xhtml", "#c2"},
      {"a reference in the fragment", "c2.xhtml#a&amp;b", "#c1:a&amp;b"},
      {"a file that is no chapter", "notes.xhtml#n1", "notes.xhtml#n1"},
      {"outside", "https://example.com/c2.xhtml", "https://example.com/c2.xhtml"},
      {"mail", "mailto:someone@example.com", "mailto:someone@example.com"},
      {"scheme-relative", "//example.com/c2.xhtml", "//example.com/c2.xhtml"},
      {"a colon later in the path", "c2.xhtml#a:b", "#c1:a:b"},
      {"quotes in the fragment", "c2.xhtml#a&quot;b'c", "#c1:a&quot;b&#39;c"},
      {"markup in the fragment", "#&lt;b&gt;", "#c0:&lt;b&gt;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string html = std::string("<p><a href=\"") + row.href + "\" rel=\"x\">go</a></p>";
    EXPECT_EQ(rewrite_chapter_links(html, "OEBPS/Text", 0, chapters),
              std::string("<p><a href=\"") + row.rewritten + "\" rel=\"x\">go</a></p>");
  }
  // Only links: an image of the same name and an unquoted href.
  EXPECT_EQ(
      rewrite_chapter_links("<img src=\"c2.xhtml\"><a href=c2.xhtml>", "OEBPS/Text", 0, chapters),
      "<img src=\"c2.xhtml\"><a href=\"#c1\">");
}

// The stored form, read back as the reading view sanitises it against the
// chapter's article link, names the chapter's own address.
TEST(EbookLinks, StoredLinksResolveAgainstTheArticleLink) {
  const std::string link = "ebook://epub/0123abcd#c0";
  const std::string shown = feed::sanitize::sanitize_html(
      feed::sanitize::sanitize_html(
          "<h2 data-tl-anchor=\"s1\">T</h2><a href=\"#c1:p3\">x</a><a href=\"#c0\">y</a>",
          std::nullopt),
      link);
  EXPECT_NE(shown.find("data-tl-anchor=\"s1\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("href=\"ebook://epub/0123abcd#c1:p3\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("href=\"ebook://epub/0123abcd#c0\""), std::string::npos) << shown;
}

std::string page(std::string_view body) {
  return "<html><body>" + std::string(body) + "</body></html>";
}

// Through the reader: a dropped cover page uses up no number, a spine repeat
// links to the chapter the file first became.
TEST(EbookLinks, ReaderNumbersLinksAsTheArticles) {
  const auto book = testing_support::zip_of({
      {"META-INF/container.xml", "<container><rootfile full-path=\"o/p.opf\"/></container>"},
      {"o/p.opf",
       "<package><manifest>"
       "<item id=\"cover\" href=\"cover.xhtml\" media-type=\"application/xhtml+xml\"/>"
       "<item id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/>"
       "<item id=\"b\" href=\"t/b.xhtml\" media-type=\"application/xhtml+xml\"/>"
       "</manifest><spine><itemref idref=\"cover\"/><itemref idref=\"a\"/>"
       "<itemref idref=\"b\"/><itemref idref=\"a\"/></spine></package>"},
      {"o/cover.xhtml", page("<img src=\"c.png\">")},
      {"o/a.xhtml", page("<p>First chapter text <a href=\"t/b.xhtml#deep\">to b</a></p>")},
      {"o/t/b.xhtml",
       page("<p>Second chapter <a href=\"../a.xhtml\">back</a></p><p id=\"deep\">here</p>"
            "<a href=\"../cover.xhtml\">cover</a>")},
  });
  auto read = ebook::epub::read_epub(book, "http://ebook.localhost/ab");
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_GE(read->chapters.size(), 2u);
  EXPECT_NE(read->chapters[0].html.find("href=\"#c1:deep\""), std::string::npos)
      << read->chapters[0].html;
  const std::string& second = read->chapters[1].html;
  EXPECT_NE(second.find("href=\"#c0\""), std::string::npos) << second;
  EXPECT_NE(second.find("data-tl-anchor=\"deep\""), std::string::npos) << second;
  EXPECT_NE(second.find("href=\"../cover.xhtml\""), std::string::npos) << second;
}

// Decoded values of every `attribute="..."` in `html`, as the double-quoted
// form the sanitiser writes.
std::vector<std::string> decoded_values(const std::string& html, const std::string& attribute) {
  std::vector<std::string> out;
  const std::string open = attribute + "=\"";
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const std::size_t begin = at + open.size();
    std::string value;
    EXPECT_TRUE(html::tokenizer::decode_references(
        value, std::string_view(html).substr(begin, html.find('"', begin) - begin), true));
    out.push_back(std::move(value));
  }
  return out;
}

// The rewrite runs after the sanitiser: what it stores must be what the
// sanitiser would make of it, and each link must reach the anchor it names
// whatever quotes, markup or references the id holds.
TEST(EbookLinks, StoredChaptersSanitiseToThemselvesAndLinksReachTheirAnchors) {
  const struct {
    const char* id_attribute;  // as the chapter writes it
    const char* href;          // a link to it from the other chapter
    const char* name;          // the anchor's name, decoded
  } anchors[] = {
      {"id=\"plain\"", "a.xhtml#plain", "plain"},
      {"id=a\"b'c", "a.xhtml#a&quot;b'c", "a\"b'c"},
      {"id=\"x&lt;y>z\"", "a.xhtml#x&lt;y&gt;z", "x<y>z"},
      {"id='q&amp;\"'", "a.xhtml#q&amp;&quot;", "q&\""},
      {"id=\"n\u00a0b\"", "a.xhtml#n&nbsp;b", "n\u00a0b"},
  };
  std::string a = "<p>The first chapter's text.</p>";
  std::string b = "<p>The second chapter's text.</p>";
  std::vector<std::string> names;
  for (const auto& anchor : anchors) {
    a += std::string("<p ") + anchor.id_attribute + ">here</p>";
    b += std::string("<a href=\"") + anchor.href + "\">to</a>";
    names.emplace_back(anchor.name);
  }
  const auto book = testing_support::zip_of({
      {"META-INF/container.xml", "<container><rootfile full-path=\"p.opf\"/></container>"},
      {"p.opf",
       "<package><manifest>"
       "<item id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/>"
       "<item id=\"b\" href=\"b.xhtml\" media-type=\"application/xhtml+xml\"/>"
       "</manifest><spine><itemref idref=\"a\"/><itemref idref=\"b\"/></spine></package>"},
      {"a.xhtml", page(a)},
      {"b.xhtml", page(b)},
  });
  auto read = ebook::epub::read_epub(book, "http://ebook.localhost/ab");
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->chapters.size(), 2u);
  for (const auto& chapter : read->chapters)
    EXPECT_EQ(feed::sanitize::sanitize_html(chapter.html, std::nullopt), chapter.html);
  EXPECT_EQ(decoded_values(read->chapters[0].html, "data-tl-anchor"), names)
      << read->chapters[0].html;
  std::vector<std::string> targets;
  for (std::string href : decoded_values(read->chapters[1].html, "href")) {
    ASSERT_TRUE(href.starts_with("#c0:")) << href;
    targets.push_back(href.substr(4));
  }
  EXPECT_EQ(targets, names) << read->chapters[1].html;
}

// Work stays linear: a chapter of many links and anchors costs ten times one
// of a tenth as many (three times over at most), both timed after a warm-up.
TEST(EbookLinks, ManyLinksStayLinear) {
  const ChapterIndex chapters = {{"c2.xhtml", 1}};
  const auto links = [](int n) {
    std::string html;
    for (int i = 0; i < n; ++i) html += "<a id=\"x\" href=\"c2.xhtml#p\">l</a>";
    return html;
  };
  using Seconds = std::chrono::duration<double>;
  const auto timed = [&](const std::string& html, std::string& marked, std::string& linked) {
    const auto start = std::chrono::steady_clock::now();
    marked = mark_anchors(html);
    linked = rewrite_chapter_links(marked, "", 0, chapters);
    return Seconds(std::chrono::steady_clock::now() - start);
  };
  // The fastest of three runs each, taken in turns after a warm-up: a run that another process
  // held up says nothing of the cost.
  std::string marked, linked;
  (void)timed(links(5000), marked, linked);  // warm-up
  Seconds reference = Seconds::max(), took = Seconds::max();
  for (int i = 0; i < 3; ++i) {
    reference = std::min(reference, timed(links(5000), marked, linked));
    took = std::min(took, timed(links(50000), marked, linked));
  }
  EXPECT_LT(took, 3 * 10 * reference + Seconds(0.05))
      << took.count() << " s, against " << reference.count() << " s for a tenth";
  EXPECT_EQ(linked.size(), marked.size() - 50000 * (sizeof("c2.xhtml#p") - sizeof("#c1:p")));
}

}  // namespace links_test
