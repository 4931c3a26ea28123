/*
 * Pins down what the OPML writer produces and what the reader accepts. Writer tests compare whole
 * documents character by character, and one feeds the writer's output back into the reader. Reader
 * tests wrap small outline fragments with doc() and compare the resulting entries, covering
 * folders, attribute names, entities and xml:base. The rest deal with reads that end early: broken
 * markup keeps the entries before it and reports a line through read_opml, while the entry limit
 * ends a read without an error.
 */
#include "core/opml/opml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace opml {
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// OpmlEntry. Elsewhere a failed comparison would not use it.
void PrintTo(const OpmlEntry& e, std::ostream* os) {
  *os << "{title=" << e.title << " xml_url=" << e.xml_url << " html_url=" << e.html_url
      << " folder=" << (e.folder ? *e.folder : "(none)") << "}";
}
}  // namespace opml

namespace core_opml_opml_test {

namespace {

using opml::FeedOutline;
using opml::OpmlEntry;

std::string doc(std::string_view body) {
  return "<?xml version=\"1.0\"?>\n<opml version=\"2.0\"><head/><body>" + std::string(body) +
         "</body></opml>";
}

TEST(OpmlWriterTest, EmptyListIsHeadAndTailOnly) {
  EXPECT_EQ(opml::write_opml("Tessaloom Subscriptions", {}, {}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n<head>\n"
            "<title>Tessaloom Subscriptions</title>\n</head>\n<body>\n</body>\n</opml>\n");
}

TEST(OpmlWriterTest, TopLevelFeedsComeFirstAndEmptyFoldersAreLeftOut) {
  // The last field is the folder id, and std::nullopt means top level. The feeds are given out of
  // output order on purpose of the rule under test: the top-level one is second here and first in
  // the document.
  const std::vector<FeedOutline> feeds = {
      {"https://a.example/feed", "A & <b>", "", 1},
      {"https://b.example/rss?x=\"1\"", "", "https://b.example/", std::nullopt},
      {"https://c.example/feed", "It's &amp;", "https://c.example/", 3},  // folder not listed
  };
  // Folder 2 has no feed, and id 3 has a feed but no folder of that id. Neither appears, and the
  // c.example feed is left out with its folder instead of moving to the top level.
  const std::string text = opml::write_opml("T", feeds, {{2, "Empty"}, {1, "News > \"Tech\""}});
  // A feed without a title shows its address as text, htmlUrl is written even when empty, and
  // names and addresses are both escaped. Feeds inside a folder are indented by two spaces.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n<head>\n"
            "<title>T</title>\n</head>\n<body>\n"
            "<outline text=\"https://b.example/rss?x=&quot;1&quot;\" type=\"rss\" "
            "xmlUrl=\"https://b.example/rss?x=&quot;1&quot;\" htmlUrl=\"https://b.example/\"/>\n"
            "<outline text=\"News &gt; &quot;Tech&quot;\">\n"
            "  <outline text=\"A &amp; &lt;b&gt;\" type=\"rss\" xmlUrl=\"https://a.example/feed\" "
            "htmlUrl=\"\"/>\n"
            "</outline>\n</body>\n</opml>\n");
}

TEST(OpmlWriterTest, WrittenDocumentReadsBackWithItsFolders) {
  const std::vector<FeedOutline> feeds = {
      {"https://a.example/feed", "A & B", "https://a.example/", 7},
      {"https://b.example/feed", "", "", std::nullopt},
  };
  const auto entries = opml::parse_opml(opml::write_opml("T", feeds, {{7, "新闻 & <x>"}}));
  ASSERT_EQ(entries.size(), 2u);
  // The order is swapped because top-level feeds are written first. The empty title does not
  // survive the round trip: the writer put the address in its place, and that is what the reader
  // finds.
  EXPECT_EQ(entries[0], (OpmlEntry{"https://b.example/feed", "https://b.example/feed", "", {}}));
  EXPECT_EQ(entries[1],
            (OpmlEntry{"A & B", "https://a.example/feed", "https://a.example/", "新闻 & <x>"}));
}

struct ReadCase {
  const char* name;
  std::string text;
  // In the fourth place of an entry {} means no folder, while "" means a folder whose name is
  // empty. The comparison keeps the two apart.
  std::vector<OpmlEntry> expected;
};

TEST(OpmlReaderTest, ReadsOutlinesAsTheFolderRulesSay) {
  // An outline with an address is a feed; one without is a folder for what it encloses, until its
  // end tag. In the three-deep case "f" gets C, the innermost, and u2 comes after all the end tags
  // and gets no folder. Since text wins by being present, text="" with title="B" names the folder
  // "" and not "B".
  const std::vector<ReadCase> cases = {
      {"not xml", "this is not a document", {}},
      {"empty", "", {}},
      {"three folders deep takes the innermost",
       doc("<outline text=\"A\"><outline text=\"B\"><outline title=\"C\">"
           "<outline text=\"f\" xmlUrl=\"u1\"/></outline></outline></outline>"
           "<outline xmlUrl=\"u2\"/>"),
       {{"f", "u1", "", "C"}, {"", "u2", "", {}}}},
      {"text wins over title, even empty",
       doc("<outline text=\"\" title=\"B\"><outline title=\"t\" xmlUrl=\"u\" htmlUrl=\"h\"/>"
           "</outline><outline text=\"A\" title=\"B\"><outline xmlUrl=\"v\"/></outline>"),
       {{"t", "u", "h", ""}, {"", "v", "", "A"}}},
      {"accepted case variants, later form wins; other casings are ignored",
       doc("<outline xmlurl=\"a\" xmlUrl=\"b\" htmlurl=\"h\"/><outline XMLURL=\"x\"/>"
           "<outline text=\"F\"><outline XmlUrl=\"y\"/></outline>"),
       {{"", "b", "h", {}}}},
      {"a repeated name keeps the first",
       doc("<outline xmlUrl=\"first\" xmlUrl=\"second\" text=\"t\"/><outline xmlUrl=\"next\"/>"),
       {{"t", "first", "", {}}, {"", "next", "", {}}}},
      {"self-closing folder leaves no trace; feed inside a feed takes the outer folder",
       doc("<outline text=\"Gone\"/><outline text=\"F\"><outline xmlUrl=\"a\">"
           "<outline xmlUrl=\"b\"/></outline></outline>"),
       {{"", "a", "", "F"}, {"", "b", "", "F"}}},
      {"an empty feed address is still an entry",
       doc("<outline text=\"blank\" xmlUrl=\"\"/>"),
       {{"blank", "", "", {}}}},
      {"prefixed names do not count",
       doc("<x:outline xmlns:x=\"urn:x\" xmlUrl=\"no\"/><outline x:xmlUrl=\"no\" "
           "xmlns:x=\"urn:x\"/>"
           "<outline xmlUrl=\"yes\"/>"),
       {{"", "yes", "", {}}}},
      {"line breaks in a value read as spaces, references keep theirs",
       doc("<outline text=\"a\nb\r\nc&#10;d\" xmlUrl=\"u\"/>"),
       {{"a b c\nd", "u", "", {}}}},
      {"html entities are repaired, stray ampersands kept",
       doc("<outline text=\"A&nbsp;B &amp; Q&A\" xmlUrl=\"https://x/?a=1&b=2\"/>"),
       {{"A\u00a0B & Q&A", "https://x/?a=1&b=2", "", {}}}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows rest on XML's own rules. A line break inside a value becomes one space, also when
    // written as CR LF, but &#10; stays a line feed. &nbsp; is not defined in plain XML, so it
    // must become U+00A0 for the read to go on, while the bare & in "Q&A" and "?a=1&b=2" is kept
    // as text.
    EXPECT_EQ(opml::parse_opml(c.text), c.expected);
  }
}

TEST(OpmlReaderTest, MismatchedEndTagKeepsWhatCameBefore) {
  std::string body;
  for (int i = 1; i <= 5; ++i) body += "<outline xmlUrl=\"u" + std::to_string(i) + "\"/>";
  // The wrong end tag stands between u5 and u6, so u6 is well formed but must not be read.
  body += "</wrong><outline xmlUrl=\"u6\"/>";
  const auto entries = opml::parse_opml(doc(body));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.back().xml_url, "u5");
}

// The shapes that stopped a read without a word: what came before is kept
// and the line of the error is told; a limit reached is no error.
TEST(OpmlReaderTest, AStoppedReadSaysWhereItStopped) {
  // One outline per line makes the entry count and the line number advance together, so each
  // expected line can be worked out from the count.
  std::string hundred;
  for (int i = 1; i <= 100; ++i)
    hundred += "<outline text=\"F" + std::to_string(i) + "\" xmlUrl=\"https://f" +
               std::to_string(i) + ".example/rss\"/>\n";
  const std::string raw_lt =
      doc("\n" + hundred + "<outline text=\"a < b\" xmlUrl=\"https://x.example/\"/>\n" + hundred);
  const std::string whole = doc("\n" + hundred + hundred);
  const std::string cut = whole.substr(0, whole.size() - 400);
  const struct {
    const char* name;
    std::string text;
    std::size_t entries;
    std::optional<std::uint64_t> line;
  } cases[] = {
      {"a raw < in a value", raw_lt, 100, 103},
      {"cut 400 bytes before the end", cut, 193, 196},
      {"whole", whole, 200, std::nullopt},
      {"not xml at all", "\x89PNG\r\n\x1a\n", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const opml::OpmlRead read = opml::read_opml(c.text);
    EXPECT_EQ(read.entries.size(), c.entries);
    EXPECT_EQ(read.stopped_at_line, c.line);
  }
  // The limit of 7 ends the read long before the end of a sound document, and no line is reported
  // for it.
  EXPECT_EQ(opml::read_opml(whole, 7).stopped_at_line, std::nullopt);
}

// Relative addresses resolve against the xml:base around them, not into
// hosts; absolute and odd ones are left for the address check.
TEST(OpmlReaderTest, RelativeAddressesResolveAgainstXmlBase) {
  const std::string text =
      "<?xml version=\"1.0\"?><opml version=\"2.0\"><body xml:base=\"http://host/dir/\">"
      "<outline xmlUrl=\"feed.xml\"/>"
      "<outline xmlUrl=\"/top.xml\"/>"
      "<outline xmlUrl=\"https://other.example/a\"/>"
      "<outline xmlUrl=\"file:/etc/passwd\"/>"
      "<outline text=\"G\" xml:base=\"sub/\"><outline xmlUrl=\"../up.xml?x=1&amp;y=2\"/></outline>"
      "<outline xmlUrl=\"again.xml\"/>"
      "</body><body><outline xmlUrl=\"plain.example/rss\"/></body></opml>";
  std::vector<std::string> urls;
  for (const OpmlEntry& e : opml::parse_opml(text)) urls.push_back(e.xml_url);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://host/dir/feed.xml", "http://host/top.xml",
                                            "https://other.example/a", "file:/etc/passwd",
                                            "http://host/dir/up.xml?x=1&y=2",
                                            "http://host/dir/again.xml", "plain.example/rss"}));
}

TEST(OpmlReaderTest, ReadingStopsAtTheEntryLimit) {
  std::string body = "<outline text=\"F\">";
  for (int i = 1; i <= 50; ++i) body += "<outline xmlUrl=\"u" + std::to_string(i) + "\"/>";
  body += "</outline>";
  const auto entries = opml::parse_opml(doc(body), 7);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries.back().xml_url, "u7");
  // The folder name is kept although the limit is reached before the folder's end tag.
  EXPECT_EQ(entries.back().folder, "F");
  // A limit equal to the number of feeds cuts nothing, and a limit of 0 yields no entry at all.
  EXPECT_EQ(opml::parse_opml(doc(body), 50).size(), 50u);
  EXPECT_TRUE(opml::parse_opml(doc(body), 0).empty());
  // The limit counts addresses as they are stored: one named again, or
  // written otherwise, costs nothing.
  std::string twice;
  for (int i = 1; i <= 10; ++i) {
    const std::string url = "https://u" + std::to_string(i) + ".example/f";
    twice += "<outline xmlUrl=\"" + url + "\"/><outline xmlUrl=\" " + url + " \"/>";
  }
  twice += "<outline xmlUrl=\"https://u11.example/f\"/><outline xmlUrl=\"https://u12.example/f\"/>";
  // Ten addresses, each given once plain and once with spaces around it, make 20 entries but use
  // up only 10 of the limit. u11 is the eleventh and fits, u12 would be the twelfth, so 21 entries
  // come back.
  EXPECT_EQ(opml::parse_opml(doc(twice), 11).size(), 21u);
}

TEST(OpmlReaderTest, EntityBombIsHarmlessAndFast) {
  std::string dtd = "<!DOCTYPE opml [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  std::string previous = "a";
  for (char c = 'b'; c <= 'k'; ++c) {
    dtd += "<!ENTITY " + std::string(1, c) + " \"";
    // Each entity holds ten of the one before, so from b to k the size grows by ten to the tenth
    // power. Expanding &k; would take ten billion copies of a.
    for (int i = 0; i < 10; ++i) dtd += "&" + previous + ";";
    dtd += "\">";
    previous = std::string(1, c);
  }
  dtd += "]>";
  const std::string text = "<?xml version=\"1.0\"?>" + dtd +
                           "<opml version=\"2.0\"><body><outline text=\"&k;\" xmlUrl=\"u\"/>"
                           "</body></opml>";
  const auto start = std::chrono::steady_clock::now();
  const auto entries = opml::parse_opml(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Never expanded: either refused or kept as written.
  for (const auto& entry : entries) EXPECT_LT(entry.title.size(), 100u);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace

}  // namespace core_opml_opml_test
