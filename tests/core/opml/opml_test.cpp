#include "core/opml/opml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace opml {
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
  const std::vector<FeedOutline> feeds = {
      {"https://a.example/feed", "A & <b>", "", 1},
      {"https://b.example/rss?x=\"1\"", "", "https://b.example/", std::nullopt},
      {"https://c.example/feed", "It's &amp;", "https://c.example/", 3},  // folder not listed
  };
  const std::string text = opml::write_opml("T", feeds, {{2, "Empty"}, {1, "News > \"Tech\""}});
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
  EXPECT_EQ(entries[0], (OpmlEntry{"https://b.example/feed", "https://b.example/feed", "", {}}));
  EXPECT_EQ(entries[1],
            (OpmlEntry{"A & B", "https://a.example/feed", "https://a.example/", "新闻 & <x>"}));
}

struct ReadCase {
  const char* name;
  std::string text;
  std::vector<OpmlEntry> expected;
};

TEST(OpmlReaderTest, ReadsOutlinesAsTheFolderRulesSay) {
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
    EXPECT_EQ(opml::parse_opml(c.text), c.expected);
  }
}

TEST(OpmlReaderTest, MismatchedEndTagKeepsWhatCameBefore) {
  std::string body;
  for (int i = 1; i <= 5; ++i) body += "<outline xmlUrl=\"u" + std::to_string(i) + "\"/>";
  body += "</wrong><outline xmlUrl=\"u6\"/>";
  const auto entries = opml::parse_opml(doc(body));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.back().xml_url, "u5");
}

TEST(OpmlReaderTest, ReadingStopsAtTheEntryLimit) {
  std::string body = "<outline text=\"F\">";
  for (int i = 1; i <= 50; ++i) body += "<outline xmlUrl=\"u" + std::to_string(i) + "\"/>";
  body += "</outline>";
  const auto entries = opml::parse_opml(doc(body), 7);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries.back().xml_url, "u7");
  EXPECT_EQ(entries.back().folder, "F");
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
  EXPECT_EQ(opml::parse_opml(doc(twice), 11).size(), 21u);
}

TEST(OpmlReaderTest, EntityBombIsHarmlessAndFast) {
  std::string dtd = "<!DOCTYPE opml [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  std::string previous = "a";
  for (char c = 'b'; c <= 'k'; ++c) {
    dtd += "<!ENTITY " + std::string(1, c) + " \"";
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
