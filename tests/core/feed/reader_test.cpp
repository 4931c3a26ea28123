/*
 * Feeds whole documents, as RSS, Atom, JSON Feed or something that is none of these, to one
 * reading function and checks either the error or the parsed feed. Refusals must carry the feed
 * parse kind and a message a user can act on. Accepted documents are checked for which elements
 * count, for bodies that come out as HTML together with a note of how they were written, and for
 * limits on size and outside access.
 */
#include "core/feed/reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace core_feed_reader_test {

namespace {

using feed::reader::read_feed;

TEST(ReadFeedTest, RefusesWhatIsNoFeed) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  };
  // Each message part is a fragment that names the cause, so wording around it may change. The
  // malformed XML closes the channel while its title is still open, and its message must give the
  // line.
  const Case cases[] = {
      {"html page", "<html><body>hi</body></html>", "root element is <html>"},
      {"malformed xml", "<rss><channel><title>x</channel></rss>", "line 1"},
      {"empty", "", "empty"},
      {"json without version", "{\"items\": []}", "no version"},
      {"json feed version 2", "{\"version\": \"https://jsonfeed.org/version/2\"}",
       "unsupported JSON Feed version"},
      {"broken json", "{\"version\": ", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = read_feed(c.text);
    // Stops here if the text was accepted, since the lines below read the error.
    ASSERT_FALSE(feed.ok());
    EXPECT_EQ(feed.error().kind(), error::Kind::FeedParse);
    EXPECT_NE(feed.error().text().find(c.message_part), std::string::npos) << feed.error().text();
  }
}

// libxml2 stops at 10 MB in one text or attribute; the refusal says so in our words.
TEST(ReadFeedTest, AnItemOverTheTextLimitIsRefusedInOurWords) {
  // 10,500,000 bytes is over 10 MB by either count, 10,000,000 or 10,485,760.
  const std::string huge(10'500'000, 'x');
  // The same oversized run is placed in plain text, in CDATA and in an attribute. Plain text gets
  // a message of its own; the other two share a broader one that also mentions nesting depth.
  // Messages are compared whole here, line number included.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"<rss><channel><item><description>" + huge + "</description></item></channel></rss>",
       "第 1 行：一段文字超过 10MB 上限，无法读取"},
      {"<rss><channel><item><description><![CDATA[" + huge +
           "]]></description></item></channel></rss>",
       "第 1 行：内容超出解析上限（单项超过 10MB 或嵌套过深），无法读取"},
      {"<rss><channel><item><enclosure url=\"" + huge + "\"/></item></channel></rss>",
       "第 1 行：内容超出解析上限（单项超过 10MB 或嵌套过深），无法读取"},
  };
  for (const auto& c : cases) {
    auto feed = read_feed(c.text);
    ASSERT_FALSE(feed.ok());
    EXPECT_EQ(feed.error().kind(), error::Kind::FeedParse);
    EXPECT_EQ(feed.error().text(), c.message);
  }
}

TEST(ReadFeedTest, LoadsNothingFromOutsideTheDocument) {
  // An external DTD and an external entity must be neither fetched nor read.
  const std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE rss SYSTEM \"http://127.0.0.1:9/never.dtd\" [\n"
      "  <!ENTITY secret SYSTEM \"file:///etc/passwd\">\n"
      "]>\n"
      "<rss><channel><title>t</title><item><title>&secret;</title></item></channel></rss>";
  auto feed = read_feed(text);
  // Refusing the document and reading it are both accepted. If it is read, the title must be
  // empty, because an expanded entity would have put the file's text there.
  if (feed.ok()) {
    ASSERT_EQ(feed->entries.size(), 1u);
    EXPECT_EQ(feed->entries[0].title.value_or(""), "");
  }
}

TEST(ReadFeedTest, ItemsOutsideTheChannelAndDeeperElementsAreRead) {
  auto feed = read_feed(
      "<rss version=\"0.92\"><channel><title>c</title>"
      "<textInput><title>not the feed title</title><link>x</link></textInput>"
      "<item><title>one</title></item></channel></rss>");
  // The title and link inside `textInput` sit one level below the channel's own. The feed title
  // must stay `c`, and the links must be empty because the channel has no link of its own.
  ASSERT_TRUE(feed.ok()) << feed.error().text();
  EXPECT_EQ(feed->title.value_or(""), "c");
  EXPECT_TRUE(feed->links.empty());
  ASSERT_EQ(feed->entries.size(), 1u);
  EXPECT_EQ(feed->entries[0].title.value_or(""), "one");
}

// The body comes out as HTML in every case; its markup says whether it was
// written as HTML (and may hold escaped markup) or made HTML here.
TEST(ReadFeedTest, BodiesAreHtmlAndSayWhatTheyWereWrittenAs) {
  using feed::reader::Markup;
  // Leaves the entry and the feed open; each case that uses it adds the closing tags.
  const std::string atom03 = "<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\"><entry>";
  // Text bodies are escaped on the way out, so `a < b` becomes `a &lt; b` and is marked as text,
  // while HTML bodies pass through. Base64 may be wrapped over lines, and when it cannot be
  // decoded the raw characters are kept as text. In the last case the description is a lone space,
  // which does not count as a body, so the media description is used.
  const struct {
    const char* name;
    std::string document;
    std::string body;  // the content, else the summary
    Markup markup;
  } cases[] = {
      {"json content_text", R"({"version": "https://jsonfeed.org/version/1.1",
        "items": [{"id": "1", "content_text": "Use <b> & co"}]})",
       "Use &lt;b&gt; &amp; co", Markup::Text},
      {"json summary", R"({"version": "https://jsonfeed.org/version/1.1",
        "items": [{"id": "1", "summary": "a < b"}]})",
       "a &lt; b", Markup::Text},
      {"json content_html", R"({"version": "https://jsonfeed.org/version/1.1",
        "items": [{"id": "1", "content_html": "<p>x</p>", "content_text": "x"}]})",
       "<p>x</p>", Markup::Html},
      {"atom 0.3 plain base64, wrapped",
       atom03 + "<content type=\"text/plain\" mode=\"base64\">YSA8\n IGI=</content></entry></feed>",
       "a &lt; b", Markup::Text},
      {"atom 0.3 escaped html",
       atom03 + "<content type=\"text/html\" "
                "mode=\"escaped\">&lt;i&gt;x&lt;/i&gt;</content></entry></feed>",
       "<i>x</i>", Markup::Html},
      {"atom 0.3 broken base64 stays text",
       atom03 + "<content mode=\"base64\">not*base64</content></entry></feed>", "not*base64",
       Markup::Text},
      {"untyped atom summary is html",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><summary>&lt;p&gt;x&lt;/p&gt;"
       "</summary></entry></feed>",
       "<p>x</p>", Markup::Html},
      {"rss media description, typed html, behind the description",
       "<rss xmlns:media=\"http://search.yahoo.com/mrss/\"><channel><item><description> "
       "</description><media:description type=\"html\">&lt;b&gt;m&lt;/b&gt;</media:description>"
       "</item></channel></rss>",
       "<b>m</b>", Markup::Html},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = read_feed(c.document);
    ASSERT_TRUE(feed.ok()) << feed.error().text();
    ASSERT_EQ(feed->entries.size(), 1u);
    const auto& entry = feed->entries[0];
    // Content wins over the summary, and `(none)` makes an entry with neither fail with a readable
    // value.
    EXPECT_EQ(entry.content ? *entry.content : entry.summary.value_or("(none)"), c.body);
    // The markup must be read from the same field as the body, as content and summary each carry
    // their own.
    EXPECT_EQ(entry.content ? entry.content_markup : entry.summary_markup, c.markup);
  }
}

// Written-out XHTML never lets text become markup, and drops what HTML cannot
// hold: comments, instructions, other vocabularies' attributes.
TEST(ReadFeedTest, XhtmlIsWrittenAsHtml) {
  // The prefix `x` is bound to the XHTML namespace, so it is dropped and `IMG` becomes `img`. The
  // script's text keeps its escapes, otherwise its `</script>` would end the element and let the
  // image through as markup. The empty `p` gains an end tag, but `br`, which HTML never closes,
  // does not.
  auto feed = read_feed(
      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><content type=\"xhtml\">"
      "<x:div xmlns:x=\"http://www.w3.org/1999/xhtml\" xmlns:o=\"urn:other\">"
      "<x:script>&lt;/script&gt;&lt;img src=x&gt;</x:script><!-- note --><?pi x?>"
      "<x:IMG o:data=\"1\" src=\"a&amp;b.png\" alt='\"q\"'/><x:p/><x:br/></x:div>"
      "</content></entry></feed>");
  ASSERT_TRUE(feed.ok()) << feed.error().text();
  ASSERT_EQ(feed->entries.size(), 1u);
  EXPECT_EQ(feed->entries[0].content,
            "<script>&lt;/script&gt;&lt;img src=x&gt;</script>"
            "<img src=\"a&amp;b.png\" alt=\"&quot;q&quot;\"><p></p><br>");
}

// The shape that grows most when written out (empty elements gain an end tag,
// a quote in a value becomes a reference) stays within a small multiple. A
// short copy seeds the feed fuzzer (tests/fixtures/fuzz/feed/).
TEST(ReadFeedTest, WrittenOutXhtmlStaysProportionalToTheDocument) {
  std::string body;
  // Each element is 11 characters, so 20,000 of them make 220,000 and the wrapper around them
  // hardly affects the ratio.
  for (int i = 0; i < 20000; ++i) body += "<x:i a=\"\"/>";
  const std::string document =
      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><content type=\"xhtml\">"
      "<x:div xmlns:x=\"http://www.w3.org/1999/xhtml\">" +
      body + "</x:div></content></entry></feed>";
  auto feed = read_feed(document);
  ASSERT_TRUE(feed.ok()) << feed.error().text();
  ASSERT_EQ(feed->entries.size(), 1u);
  // The bound is relative to the input, so it still holds its meaning if the element count is
  // changed.
  EXPECT_LE(feed->entries[0].content->size(), 4 * document.size());
}

}  // namespace

}  // namespace core_feed_reader_test
