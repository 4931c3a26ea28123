/*
 * Runs feed documents through feed::parse::parse_feed and compares the resulting ParsedFeed and
 * its NewArticle entries with expected values. Documents come from fixture files, read as raw
 * bytes by parse_fixture, or from strings written in the test where the exact markup matters. A
 * second group skips the parser: ConvertEntryTest fills a ParsedEntry by hand and calls
 * convert_entry, which isolates the choice of body, guid, author and pictures. The small helpers
 * html_to_text and first_image_url are tested directly. The last test compares the same fixtures
 * with the output of Python's feedparser and is skipped where that is not installed.
 */
#include "core/feed/parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "tests/support/paths.h"

namespace core_feed_parse_test {

namespace {

using feed::parse::convert_entry;
using feed::parse::first_image_url;
using feed::parse::html_to_text;
using feed::parse::NewArticle;
using feed::parse::ParsedEntry;
using feed::parse::ParsedFeed;

// Also builds the path that the feedparser test hands to an outside process, so both parsers read
// the same file.
std::string fixture_path(const std::string& name) {
  return testing_support::fixtures_dir() + "/feeds/" + name;
}

// A file that cannot be opened yields an empty string and no failure here, so a misspelt fixture
// name shows up only in the results of the parse.
std::string read_fixture(const std::string& name) {
  // Binary mode keeps the bytes as stored. The GBK, EUC-KR and byte order mark fixtures test how
  // the encoding is found, so nothing may be translated on the way in.
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A failed parse is recorded but does not stop the caller, which then gets an empty ParsedFeed.
// Callers must therefore assert the number of articles before they index into them. The document
// address serves as the base for relative references, and content_type stands for the type a
// server would have sent.
ParsedFeed parse_fixture(const std::string& name, const std::string& document_url,
                         std::optional<std::string> content_type = std::nullopt) {
  // The view points into the content_type parameter, which lives until the function returns and so
  // outlasts the parse call.
  std::optional<std::string_view> type;
  if (content_type) type = *content_type;
  auto parsed = feed::parse::parse_feed(read_fixture(name), type, document_url);
  EXPECT_TRUE(parsed.ok()) << name << ": " << (parsed.ok() ? "" : parsed.error().text());
  return parsed.ok() ? std::move(parsed).value() : ParsedFeed{};
}

// Takes the value without checking for an error, so it is only for literal addresses known to
// parse.
url::Url must_parse(std::string_view text) { return url::parse(text).value(); }

// ---------------------------------------------------------------- fixtures

TEST(ParseFeedTest, Rss20ChannelWithMediaAndEnclosures) {
  // One fixture carries most of what an RSS 2.0 item can give, so this test checks whole articles
  // field by field; the tables further down check single features.
  ParsedFeed feed =
      parse_fixture("rss20_channel_with_media.xml", "https://lantern.example/feed.xml");
  EXPECT_EQ(feed.title, "Lantern & Loom");  // one level of escaping removed
  EXPECT_EQ(feed.site_url, "https://lantern.example/");
  EXPECT_EQ(feed.image, "https://lantern.example/images/logo.png");
  // Stops the test here if the count is wrong, because the references below index both articles.
  ASSERT_EQ(feed.articles.size(), 2u);

  const NewArticle& first = feed.articles[0];
  EXPECT_EQ(first.guid, "lantern-post-41");
  EXPECT_EQ(first.link, "https://lantern.example/posts/linen");
  EXPECT_EQ(first.title, "Weaving with <b>linen</b>");
  EXPECT_EQ(first.author, "Mira Okonkwo");
  EXPECT_EQ(first.published_at, 1709627400);
  // The enclosure becomes a player appended after the body. In the generated src attribute "&" is
  // escaped to "&amp;", while the bare "&" and the relative image address in the feed's own markup
  // stay as they were written.
  EXPECT_EQ(first.content_html,
            "<p>Linen is <b>strong</b> & cool.</p><img src=\"/img/linen.jpg\" alt=\"linen\">"
            "<figure><audio controls preload=\"none\" "
            "src=\"https://cdn.lantern.example/audio/linen.mp3?x=1&amp;y=2\"></audio></figure>");
  // The appended figure holds no text, so it leaves no trace in content_text or in the summary.
  EXPECT_EQ(first.content_text, "Linen is strong & cool.");
  EXPECT_EQ(first.summary, "Linen is strong & cool.");
  // The list image is the first picture in the body, and its address is resolved against the base
  // even though the body itself keeps "/img/linen.jpg". The header image comes from the entry's
  // media, so the two can differ.
  EXPECT_EQ(first.image_url, "https://lantern.example/img/linen.jpg");
  EXPECT_EQ(first.image_header, "https://cdn.lantern.example/photos/loom.JPG!large");

  const NewArticle& second = feed.articles[1];
  EXPECT_EQ(second.guid, "https://lantern.example/posts/second");
  EXPECT_EQ(second.author, "Sam Reyes");
  EXPECT_EQ(second.published_at, 1709719200);
  EXPECT_EQ(second.content_html,
            "<p>Escaped <em>markup</em> here</p><figure><video controls preload=\"none\" "
            "src=\"https://cdn.lantern.example/v/clip.mp4\"></video></figure>");
  EXPECT_EQ(second.content_text, "Escaped markup here");
  // This body has no picture. The thumbnail of the media fills image_header only and does not
  // stand in for the list image.
  EXPECT_EQ(second.image_url, std::nullopt);
  EXPECT_EQ(second.image_header, "https://cdn.lantern.example/v/clip-thumb.png");
}

TEST(ParseFeedTest, FormatsAgreeOnTheCommonFields) {
  // Where content_type is nullopt the parser is told of no type. An image of nullopt is an
  // expectation too: the feed must come out without a picture.
  struct Case {
    const char* fixture;
    const char* url;
    std::optional<std::string> content_type;
    const char* title;
    const char* site_url;
    std::optional<std::string> image;
    std::vector<std::string> guids;
    std::vector<std::string> titles;
  };
  // The rows vary format and encoding. The byte order mark row is sent with a header naming GBK,
  // yet its title must come out in readable UTF-8, so the mark outranks the header. In the CDATA
  // row "&copy;" stays as written in the title, whereas the bare ampersand row shows a reference
  // outside CDATA being decoded even after a stray "&". The Atom row expects the feed's own
  // address as its site.
  const Case cases[] = {
      {"rss091_netscape.xml",
       "http://harbour.example/rss.xml",
       std::nullopt,
       "Old Harbour Gazette",
       "http://harbour.example/",
       "http://harbour.example/logo.gif",
       {"http://harbour.example/news/cafe", "http://harbour.example/news/storm"},
       {"Caf\u00E9 opens on the pier", "Storm warning"}},
      {"rdf_rss10_dublin_core.rdf",
       "https://fernbank.example/index.rdf",
       std::nullopt,
       "Fernbank Field Notes",
       "https://fernbank.example/",
       "https://fernbank.example/fern.png",
       {"https://fernbank.example/notes/1", "https://fernbank.example/notes/2"},
       {"Maidenhair in the gorge", "Lichen on the north wall"}},
      {"atom_self_link_logo_icon.xml",
       "https://quarry.example/atom.xml",
       std::nullopt,
       "Quarry Log",
       "https://quarry.example/atom.xml",
       "https://quarry.example/logo.svg",
       {"tag:quarry.example,2024:stone", "tag:quarry.example,2024:updated"},
       {"Granite & basalt", "Only updated"}},
      {"jsonfeed11_attachments.json",
       "https://tinker.example/feed.json",
       "application/feed+json",
       "Tinker & Tide",
       "https://tinker.example/",
       "https://tinker.example/icon-512.png",
       {"tt-7", "8"},
       {"Soldering & patience", ""}},
      {"rss_gbk_declared.xml",
       "https://chahua.example/rss",
       "text/xml",
       "\u6C5F\u5357\u8336\u8BDD",
       "https://chahua.example/",
       std::nullopt,
       {"chahua-1"},
       {"\u9F99\u4E95\u65B0\u8336\u4E0A\u5E02"}},
      {"rss_bom_conflicting_header.xml",
       "https://stalle.example/rss",
       "text/xml; charset=GBK",
       "\u00DCn\u00EFc\u00F6d\u00E9 St\u00E4lle",
       "https://stalle.example/",
       std::nullopt,
       {"stalle-a"},
       {"Sm\u00F6rg\u00E5sbord \u2014 \u5317\u4EAC"}},
      {"rss_cdata_with_ampersand.xml",
       "https://bits.example/rss",
       std::nullopt,
       "Bits & Bobs",
       "https://bits.example/?a=1&b=2",
       std::nullopt,
       {"bits-3"},
       {"Salt & Pepper &copy; 2024"}},
      {"rss_stray_control_reference.xml",
       "https://tty.example/rss",
       std::nullopt,
       "Terminal Tales",
       "https://tty.example/",
       std::nullopt,
       {"tty-1", "tty-2"},
       {"Colour codes[0m in titles", "Second survives"}},
      {"rss_euc_kr_undeclared.xml",
       "https://sanchaek.example/rss",
       std::nullopt,
       "\uC11C\uC6B8 \uC0B0\uCC45 \uC77C\uAE30",
       "https://sanchaek.example/",
       std::nullopt,
       {"sanchaek-1"},
       {"\uD55C\uAC15 \uACF5\uC6D0\uC758 \uAC00\uC744 \uC544\uCE68"}},
      {"rss_bare_ampersand_before_entity.xml",
       "https://qa.example/rss",
       std::nullopt,
       "Q&A \u00A9 2024",
       "https://qa.example/",
       std::nullopt,
       {"qa-1"},
       {"Ask & answer \u2014 weekly"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    ParsedFeed feed = parse_fixture(c.fixture, c.url, c.content_type);
    EXPECT_EQ(feed.title, c.title);
    EXPECT_EQ(feed.site_url, c.site_url);
    EXPECT_EQ(feed.image, c.image);
    // Comparing whole lists checks number and order as well as values, and a mismatch prints all
    // of them. It also needs no indexing, so a failed parse with no articles is handled too.
    std::vector<std::string> guids, titles;
    for (const NewArticle& article : feed.articles) {
      guids.push_back(article.guid);
      titles.push_back(article.title);
    }
    EXPECT_EQ(guids, c.guids);
    EXPECT_EQ(titles, c.titles);
  }
}

// What a feed gives besides the core elements, and what it gives as text,
// one fixture each: a field the row leaves out is not checked.
TEST(ParseFeedTest, WhatEachFeedGivesReachesItsArticle) {
  // The defaults let a row name just the fields it checks. An empty string is a real expectation,
  // as in the rows with .link = "", which require that the article has no link.
  struct Row {
    const char* fixture;
    // Zero-based position in document order, so 2 is the third entry.
    std::size_t entry;
    std::optional<std::string> link = std::nullopt;
    std::optional<std::string> title = std::nullopt;
    std::optional<std::string> author = std::nullopt;
    std::optional<std::int64_t> published_at = std::nullopt;
    std::optional<std::string> content_html = std::nullopt;
    std::optional<std::string> content_text = std::nullopt;
  };
  // Several rows name the same fixture, which is parsed again for each. In the second XHTML body
  // row the link "/2/more" stays relative although the document address is known: resolving
  // applies to the fields, and body markup without a base of its own keeps its addresses.
  const Row rows[] = {
      // Atom 0.3: inline XHTML keeps its markup, base64 is decoded.
      {.fixture = "atom03_xml_and_base64_bodies.xml",
       .entry = 0,
       .published_at = 1078131600,
       .content_html = "<p>Read more: <a href=\"https://oldpress.example/1/more\">click here</a>"
                       "<br>Thanks.</p>"},
      {.fixture = "atom03_xml_and_base64_bodies.xml",
       .entry = 1,
       .content_html = "A <em>short</em> note"},
      {.fixture = "atom03_xml_and_base64_bodies.xml",
       .entry = 2,
       .content_html = "<p>Encoded <b>bold</b> text</p>",
       .content_text = "Encoded bold text"},
      // A guid is the link of an item without one when it is a permalink.
      {.fixture = "rss20_permalink_guid_without_link.xml",
       .entry = 0,
       .link = "https://guidepost.example/posts/1"},
      {.fixture = "rss20_permalink_guid_without_link.xml",
       .entry = 1,
       .link = "https://guidepost.example/posts/2"},
      {.fixture = "rss20_permalink_guid_without_link.xml", .entry = 2, .link = ""},
      {.fixture = "rss20_permalink_guid_without_link.xml", .entry = 3, .link = ""},
      {.fixture = "rss20_permalink_guid_without_link.xml",
       .entry = 4,
       .link = "https://guidepost.example/read/5"},
      // Dublin Core: the description is the body, issued and modified are dates.
      {.fixture = "rss20_dublin_core_description_and_terms_dates.xml",
       .entry = 0,
       .published_at = 1112342400,
       .content_html = "<p>Catalogued <em>maps</em></p>"},
      {.fixture = "rss20_dublin_core_description_and_terms_dates.xml",
       .entry = 1,
       .published_at = 1112428800,
       .content_html = "Second box"},
      {.fixture = "rss20_dublin_core_description_and_terms_dates.xml",
       .entry = 2,
       .published_at = 1112515200,
       .content_html = "the item's own words"},
      // An XHTML body, prefixed or in the default namespace, is the content.
      {.fixture = "rss20_xhtml_body.xml",
       .entry = 0,
       .content_html = "<p>Full <strong>story</strong> &amp; more</p>",
       .content_text = "Full story & more"},
      {.fixture = "rss20_xhtml_body.xml",
       .entry = 1,
       .content_html = "<p>Second <a href=\"/2/more\">page</a></p><p></p>"},
      // Podcasts (the namespace spelt with capitals, as Apple once did).
      {.fixture = "rss20_itunes_podcast.xml",
       .entry = 0,
       .author = "Ines Vale",
       .content_text = "Owls, trains and the late shift."},
      // Video channels: the media description is the body when there is no other, and
      // the media title the title.
      {.fixture = "atom_video_channel_media_group.xml",
       .entry = 0,
       .content_html = "Centre the clay &amp; pull the walls up.",
       .content_text = "Centre the clay & pull the walls up."},
      {.fixture = "atom_video_channel_media_group.xml",
       .entry = 1,
       .title = "Trimming the foot",
       .content_text = "Leather-hard is the moment."},
      {.fixture = "atom_video_channel_media_group.xml",
       .entry = 2,
       .content_text = "The entry's own summary"},
      // Markup written unescaped into a description stays markup.
      {.fixture = "rss20_unescaped_markup_in_description.xml",
       .entry = 0,
       .content_html = "Intro &amp; <p>A <a href=\"https://raw.example/1/x\">link</a> and "
                       "<b>bold</b><br>text</p>",
       .content_text = "Intro & A link and bold text"},
      // SVG inside XHTML loses its prefix, so an HTML parser sees an svg element.
      {.fixture = "atom_xhtml_prefixed_svg.xml",
       .entry = 0,
       .content_html = "<p>Look:</p><svg viewBox=\"0 0 10 10\" width=\"10\"><circle cx=\"5\" "
                       "cy=\"5\" r=\"4\"></circle><a xlink:href=\"https://shapes.example/c\">"
                       "<text x=\"1\" y=\"9\">c</text></a></svg>"},
      // Text stays text: escaped into the HTML, and never decoded into markup.
      {.fixture = "atom_text_bodies_stay_text.xml",
       .entry = 0,
       .content_html = "Use &lt;b&gt; tags &amp; see",
       .content_text = "Use <b> tags & see"},
      {.fixture = "atom_text_bodies_stay_text.xml",
       .entry = 1,
       .content_html = "Write &lt;script&gt;alert(1)&lt;/script&gt; now",
       .content_text = "Write <script>alert(1)</script> now"},
      {.fixture = "atom_text_bodies_stay_text.xml",
       .entry = 2,
       .content_html = "x &lt; y",
       .content_text = "x < y"},
      // Korean without a declared charset: detected, and decoded as EUC-KR.
      {.fixture = "rss_euc_kr_undeclared.xml",
       .entry = 0,
       .title = "\uD55C\uAC15 \uACF5\uC6D0\uC758 \uAC00\uC744 \uC544\uCE68",
       .content_text =
           "\uC624\uB298 \uC544\uCE68\uC5D0\uB294 \uD55C\uAC15 \uACF5\uC6D0\uC744 "
           "\uB530\uB77C \uCC9C\uCC9C\uD788 \uAC78\uC5C8\uC2B5\uB2C8\uB2E4. "
           "\uC740\uD589\uB098\uBB34 \uC78E\uC774 \uB178\uB797\uAC8C "
           "\uBB3C\uB4E4\uC5B4 \uAE38 \uC704\uC5D0 \uAC00\uB4DD \uC313\uC5EC "
           "\uC788\uC5C8\uACE0, \uC790\uC804\uAC70\uB97C \uD0C0\uB294 "
           "\uC0AC\uB78C\uB4E4\uACFC \uAC15\uC544\uC9C0\uC640 \uD568\uAED8 "
           "\uC0B0\uCC45\uD558\uB294 \uC774\uC6C3\uB4E4\uC774 "
           "\uB9CE\uC558\uC2B5\uB2C8\uB2E4. \uB2E4\uB9AC \uC544\uB798\uC5D0\uC11C\uB294 "
           "\uC791\uC740 \uCE74\uD398\uAC00 \uBB38\uC744 \uC5F4\uC5B4 "
           "\uB530\uB73B\uD55C \uCEE4\uD53C \uD5A5\uAE30\uAC00 "
           "\uD37C\uC84C\uC2B5\uB2C8\uB2E4. \uB2E4\uC74C \uC8FC\uC5D0\uB294 "
           "\uBD81\uCD0C \uD55C\uC625 \uB9C8\uC744\uC758 \uACE8\uBAA9\uAE38\uC744 "
           "\uC18C\uAC1C\uD558\uACA0\uC2B5\uB2C8\uB2E4."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.fixture) + " #" + std::to_string(row.entry));
    // All rows share one document address. Expected links on other hosts therefore come from the
    // fixtures themselves and not from resolving against this one.
    ParsedFeed feed = parse_fixture(row.fixture, "https://feeds.example/feed.xml");
    // Guards the index below, also after a failed parse, which leaves no articles. Being an ASSERT
    // it ends the whole test, so later rows are not run after it fails.
    ASSERT_GT(feed.articles.size(), row.entry);
    const NewArticle& article = feed.articles[row.entry];
    // Tests whether the row gives a value, not whether that value is empty; otherwise the rows
    // expecting no link would check nothing.
    if (row.link) {
      EXPECT_EQ(article.link, *row.link);
    }
    if (row.title) {
      EXPECT_EQ(article.title, *row.title);
    }
    if (row.author) {
      EXPECT_EQ(article.author, *row.author);
    }
    // The article's time is optional as well, so an article without one fails here instead of
    // passing unnoticed.
    if (row.published_at) {
      EXPECT_EQ(article.published_at, *row.published_at);
    }
    if (row.content_html) {
      EXPECT_EQ(article.content_html, *row.content_html);
    }
    if (row.content_text) {
      EXPECT_EQ(article.content_text, *row.content_text);
    }
  }
}

// A permalink guid stays the guid; the podcast's and the video's pictures reach the feed
// and the article.
TEST(ParseFeedTest, PodcastAndVideoChannelPictures) {
  ParsedFeed podcast = parse_fixture("rss20_itunes_podcast.xml", "https://nightradio.example/rss");
  EXPECT_EQ(podcast.image, "https://nightradio.example/cover.jpg");
  ParsedFeed video = parse_fixture("atom_video_channel_media_group.xml",
                                   "https://video.example/feeds/pottery.xml");
  // The count is checked before the first article is used, since parse_fixture returns an empty
  // feed when parsing fails.
  ASSERT_FALSE(video.articles.empty());
  // The video's picture comes from its media group and lands in image_header, the same field that
  // media thumbnails fill in RSS.
  EXPECT_EQ(video.articles[0].image_header, "https://img.video.example/v1/hq.jpg");
  ParsedFeed guids =
      parse_fixture("rss20_permalink_guid_without_link.xml", "https://guidepost.example/rss");
  ASSERT_EQ(guids.articles.size(), 5u);
  EXPECT_EQ(guids.articles[0].guid, "https://guidepost.example/posts/1");
  // A guid that is not a permalink still identifies the item. The table above expects an empty
  // link for this same entry, so the number is never turned into an address.
  EXPECT_EQ(guids.articles[3].guid, "48213");
}

TEST(ParseFeedTest, AtomEntryFields) {
  ParsedFeed feed =
      parse_fixture("atom_self_link_logo_icon.xml", "https://quarry.example/atom.xml");
  // Both articles are indexed below, so a different count must end the test.
  ASSERT_EQ(feed.articles.size(), 2u);
  const NewArticle& stone = feed.articles[0];
  // The placeholder gives way because the entry also has an e-mail address. Without one the name
  // is kept, as ConvertEntryTest shows.
  EXPECT_EQ(stone.author, "tomas@quarry.example");  // the name "Author" is a placeholder
  EXPECT_EQ(stone.published_at, 1707483600);        // published beats updated
  EXPECT_EQ(stone.content_text, "Cut blocks today.");
  EXPECT_EQ(stone.image_url, "https://quarry.example/pics/block.webp");
  const NewArticle& updated = feed.articles[1];
  EXPECT_EQ(updated.link, "https://quarry.example/2024/updated");
  // This is one second before midnight UTC, so rounding the fraction up instead of dropping it
  // would move the entry to the next day.
  EXPECT_EQ(updated.published_at, 1706745599);  // fraction dropped
  // The entry has no content, so its summary becomes the body.
  EXPECT_EQ(updated.content_html, "<p>Summary only</p>");
}

// JSON strings are not XML, so no level of escaping is to be removed from them. Decoding them
// anyway would alter addresses that contain "&".
TEST(ParseFeedTest, JsonFeedAttachmentsAndAmpersandsStayIntact) {
  ParsedFeed feed =
      parse_fixture("jsonfeed11_attachments.json", "https://tinker.example/feed.json");
  ASSERT_EQ(feed.articles.size(), 2u);
  const NewArticle& seven = feed.articles[0];
  // "&lang" is also how a named character reference begins, so a lenient HTML decoder run over the
  // link could swallow part of the query.
  EXPECT_EQ(seven.link, "https://tinker.example/posts/7?ref=feed&lang=en");
  EXPECT_EQ(seven.author, "Priya Nair");
  EXPECT_EQ(seven.published_at, 1714557600);
  // Two ampersands, two rules: the one in the feed's own href stays bare, and the one in the
  // generated player address is escaped to "&amp;".
  EXPECT_EQ(seven.content_html,
            "<p>Hot iron, <a href=\"https://tinker.example/tools?a=1&b=2\">steady</a> hands.</p>"
            "<figure><audio controls preload=\"none\" "
            "src=\"https://tinker.example/audio/7.m4a?sig=a&amp;t=b\"></audio></figure>");
  const NewArticle& eight = feed.articles[1];
  EXPECT_EQ(eight.published_at, 1714726800);
  // The second item has an empty title in the table above, yet its text and its picture still
  // arrive.
  EXPECT_EQ(eight.content_text, "Plain words only.");
  EXPECT_EQ(eight.image_header, "https://tinker.example/img/8.jpg");
}

TEST(ParseFeedTest, OneBrokenCharacterReferenceDoesNotLoseTheFeed) {
  ParsedFeed feed = parse_fixture("rss_stray_control_reference.xml", "https://tty.example/rss");
  // Both items must be there. A parser that gave up at the bad reference would lose the second one
  // or the whole feed.
  ASSERT_EQ(feed.articles.size(), 2u);
  // References to characters that XML does not allow are dropped without a replacement character,
  // and the words around them stay whole.
  EXPECT_EQ(feed.articles[0].content_text, "Escape and nul vanish");
}

// Inside CDATA an ampersand is plain text to the XML parser, so any repair of bare ampersands must
// leave those sections alone or it would add an escape that readers see.
TEST(ParseFeedTest, CdataTextKeepsItsAmpersands) {
  ParsedFeed feed = parse_fixture("rss_cdata_with_ampersand.xml", "https://bits.example/rss");
  ASSERT_EQ(feed.articles.size(), 1u);
  EXPECT_EQ(feed.articles[0].link, "https://bits.example/post?id=3&lang=en");
  // The HTML keeps both spellings, "&amp;" and the bare "&", just as the feed wrote them. Taking
  // the text then reads both as "&", which is why the next line shows two equal signs.
  EXPECT_EQ(feed.articles[0].content_html, "<p>Fish &amp; chips & peas</p>");
  EXPECT_EQ(feed.articles[0].content_text, "Fish & chips & peas");
}

// A web page served in place of a feed is well-formed markup with the wrong root, so it must be
// refused as an error and not returned as a feed without articles.
TEST(ParseFeedTest, RefusalCarriesTheParserMessage) {
  auto parsed =
      feed::parse::parse_feed("<html><p>page</p></html>", "text/html", "https://x.example/");
  // Must come before the error is read, since a successful result has none.
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind(), error::Kind::FeedParse);
  // Only the beginning of the message shown to the user is compared; the rest depends on the
  // parser's wording.
  EXPECT_TRUE(error::error_message(parsed.error()).starts_with("Feed 解析失败: "));
}

// An address that cannot be parsed is no reason to refuse the document. The parse goes on without
// a base, and the same fixture that gave full addresses in the first test now gives the paths it
// contains.
TEST(ParseFeedTest, WithoutBaseAddressesStayAsWritten) {
  ParsedFeed feed = parse_fixture("rss20_channel_with_media.xml", "not a url");
  EXPECT_EQ(feed.image, "/images/logo.png");
  ASSERT_FALSE(feed.articles.empty());
  EXPECT_EQ(feed.articles[0].link, "/posts/linen");
  EXPECT_EQ(feed.articles[0].image_url, "/img/linen.jpg");
}

TEST(ParseFeedTest, FeedImageAndTitleEdges) {
  // Takes the value without a check, so it suits only documents that must parse.
  auto parse = [](const std::string& text, std::string_view url) {
    return feed::parse::parse_feed(text, std::nullopt, url).value();
  };
  // The logo is present but holds only spaces, and a usable icon follows it.
  const std::string blank_logo =
      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><logo>  </logo><icon>/i.png</icon></feed>";
  // The blank logo still wins over the icon. Trimmed, it is an empty reference, and resolving an
  // empty reference against a base gives the base itself, here the feed's own address.
  EXPECT_EQ(parse(blank_logo, "https://a.example/f").image, "https://a.example/f");
  // Without a base there is nothing for the empty reference to resolve to, so the feed has no
  // image; the icon is not tried here either.
  EXPECT_EQ(parse(blank_logo, "").image, std::nullopt);
  // A channel without a title gives an empty string and not its link, so a caller that wants a
  // name to show must supply one.
  const std::string untitled = "<rss><channel><link>https://a.example/</link></channel></rss>";
  EXPECT_EQ(parse(untitled, "https://a.example/f").title, "");
}

// A refresh asks once which entries the store holds and converts only the others; an entry
// without id or link (its guid comes from its content) is never asked about.
TEST(ParseFeedTest, EntriesTheCallerHoldsAreLeftOut) {
  // Each item tests one way to a guid: A has one padded with spaces, B a plain one, C only a
  // relative link, and D neither.
  const std::string rss =
      "<rss><channel>"
      "<item><guid> held </guid><title>A</title></item>"
      "<item><guid>new</guid><title>B</title></item>"
      "<item><link>/held-link</link><title>C</title></item>"
      "<item><title>D</title><description>no id</description></item>"
      "</channel></rss>";
  std::vector<std::vector<std::string>> asked;
  // The answer holds one flag per guid in the order asked, true for an entry the caller already
  // has. The parser matches flags to entries by position, so the two sequences must stay aligned.
  const feed::parse::KnownGuids known = [&](std::span<const std::string> guids) {
    // The span only refers to the parser's strings, so the guids are copied to be compared after
    // the parse has returned.
    asked.emplace_back(guids.begin(), guids.end());
    std::vector<bool> held;
    for (const std::string& g : guids)
      held.push_back(g == "held" || g == "https://a.example/held-link");
    return held;
  };
  auto parsed = feed::parse::parse_feed(rss, std::nullopt, "https://a.example/feed", known);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // A single question for the whole feed, so a store can answer it with one lookup instead of one
  // per entry.
  ASSERT_EQ(asked.size(), 1u);
  // Guids are asked about in their final form: " held " has lost its spaces and "/held-link" has
  // been resolved. A raw form would never match what was stored. D does not appear.
  EXPECT_EQ(asked[0], (std::vector<std::string>{"held", "new", "https://a.example/held-link"}));
  std::vector<std::string> titles;
  for (const NewArticle& a : parsed->articles) titles.push_back(a.title);
  // A and C were held and are gone. D stays because it was never asked about, so the caller has to
  // recognise it by its guid afterwards.
  EXPECT_EQ(titles, (std::vector<std::string>{"B", "D"}));
  // The entries that are converted come out as they would without the question.
  auto whole = feed::parse::parse_feed(rss, std::nullopt, "https://a.example/feed");
  ASSERT_TRUE(whole.ok());
  // Leaving entries out shifts the positions: B is first here and second in the full parse, D
  // second here and fourth there.
  EXPECT_EQ(parsed->articles[0].guid, whole->articles[1].guid);
  EXPECT_EQ(parsed->articles[1].guid, whole->articles[3].guid);
  EXPECT_EQ(parsed->articles[1].content_text, whole->articles[3].content_text);
}

// Notices without a guid that link to one page stay apart: the first keeps the link as its
// guid, the others get values of their own, the same on every parse.
TEST(ParseFeedTest, EntriesSharingALinkGetGuidsOfTheirOwn) {
  ParsedFeed feed = parse_fixture("rss_notices_sharing_a_link.xml", "https://townhall.example/rss");
  ASSERT_EQ(feed.articles.size(), 5u);
  EXPECT_EQ(feed.articles[0].guid, "https://townhall.example/");
  EXPECT_EQ(feed.articles[4].guid, "https://townhall.example/minutes");
  // A set drops duplicates, so its size equals the number of articles only if no two share a guid.
  std::set<std::string> guids;
  for (const NewArticle& article : feed.articles) guids.insert(article.guid);
  EXPECT_EQ(guids.size(), 5u) << "the same title on another day is another notice";
  // Covers positions 1 to 3, the later entries that share the first one's link. Position 4 links
  // elsewhere and keeps that link as its guid.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(feed.articles[i].guid.starts_with("gen:"));
  ParsedFeed again =
      parse_fixture("rss_notices_sharing_a_link.xml", "https://townhall.example/rss");
  // Generated guids must not depend on the time or on chance, or each refresh would take the same
  // notices for new ones.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(again.articles[i].guid, feed.articles[i].guid);
}

// Relative bases nest: the feed's against the document, the entry's
// against the feed's, the link's against the entry's. Ids are not links.
TEST(ParseFeedTest, AtomXmlBaseNestsFromFeedToEntryToLink) {
  // For the first entry the base grows step by step: "/blog/" against the document gives /blog/,
  // "2024/" gives /blog/2024/, "notes/" gives /blog/2024/notes/, and "one.html" is resolved
  // against that. Taking "2024/" against the document instead would give /feeds/2024/.
  const std::string atom = R"(<feed xmlns="http://www.w3.org/2005/Atom" xml:base="/blog/">
  <link href="home"/>
  <entry xml:base="2024/"><id>posts/1</id><link xml:base="notes/" href="one.html"/></entry>
  <entry xml:base="https://cdn.example/x/"><id>2</id><link href="two.html"/></entry>
  <entry><id>3</id><link href="three.html"/></entry>
  <entry><id>4</id><link xml:base="../" href="four.html"/></entry>
</feed>)";
  ParsedFeed feed =
      feed::parse::parse_feed(atom, std::nullopt, "https://site.example/feeds/atom.xml").value();
  EXPECT_EQ(feed.site_url, "https://site.example/blog/home");
  ASSERT_EQ(feed.articles.size(), 4u);
  EXPECT_EQ(feed.articles[0].link, "https://site.example/blog/2024/notes/one.html");
  // The id looks like a relative path but is an identifier. Resolving it would change the guid
  // whenever the feed moved.
  EXPECT_EQ(feed.articles[0].guid, "posts/1");
  // An absolute base replaces the outer ones entirely, host included.
  EXPECT_EQ(feed.articles[1].link, "https://cdn.example/x/two.html");
  EXPECT_EQ(feed.articles[2].link, "https://site.example/blog/three.html");
  // "../" climbs from /blog/ to the root. The entry has no base of its own, so the link's base is
  // applied to the feed's.
  EXPECT_EQ(feed.articles[3].link, "https://site.example/four.html");
}

// Every reference the feed gives resolves against the base in its scope, not
// only the links: logo, icon, enclosures, media, the list image and the
// content's own base.
TEST(ParseFeedTest, AtomXmlBaseReachesLogoIconMediaAndContent) {
  // The content's base "../media/" is taken from the entry's /blog/2024/ and gives /blog/media/.
  // The enclosure and the thumbnail stand outside the content element, so they stay with
  // /blog/2024/.
  const std::string atom = R"(<feed xmlns="http://www.w3.org/2005/Atom"
    xmlns:media="http://search.yahoo.com/mrss/" xml:base="/blog/">
  <logo>img/logo.png</logo>
  <entry xml:base="2024/"><id>1</id><link href="one.html"/>
    <link rel="enclosure" type="audio/mpeg" href="ep1.mp3"/>
    <media:thumbnail url="thumb.jpg"/>
    <content type="html" xml:base="../media/">&lt;p&gt;&lt;img src="a.png"&gt;
      &lt;a href="b.html"&gt;b&lt;/a&gt;&lt;/p&gt;</content></entry>
  <entry><id>2</id><link href="two.html"/><summary type="html">&lt;img src="s.png"&gt;</summary></entry>
</feed>)";
  // A base on the icon element itself nests like the others: "icons/" under /x/. There is no logo,
  // so the icon is used.
  const std::string icon_only = R"(<feed xmlns="http://www.w3.org/2005/Atom" xml:base="/x/">
  <icon xml:base="icons/">i.ico</icon></feed>)";
  ParsedFeed feed =
      feed::parse::parse_feed(atom, std::nullopt, "https://site.example/feeds/atom.xml").value();
  EXPECT_EQ(feed.image, "https://site.example/blog/img/logo.png");
  ASSERT_EQ(feed.articles.size(), 2u);
  const NewArticle& first = feed.articles[0];
  EXPECT_EQ(first.link, "https://site.example/blog/2024/one.html");
  // Follows the content's base, unlike the header image below, which follows the entry's.
  EXPECT_EQ(first.image_url, "https://site.example/blog/media/a.png");
  EXPECT_EQ(first.image_header, "https://site.example/blog/2024/thumb.jpg");
  // With a base of its own the content gets its addresses written out in full, so they still work
  // once the markup is separated from the feed. Searching for the attribute leaves the rest of the
  // markup, white space included, unchecked.
  EXPECT_NE(first.content_html.find("src=\"https://site.example/blog/media/a.png\""),
            std::string::npos)
      << first.content_html;
  EXPECT_NE(first.content_html.find("href=\"https://site.example/blog/media/b.html\""),
            std::string::npos)
      << first.content_html;
  // The player is added after the content, but its address must not pick up the content's base: it
  // is /blog/2024/ep1.mp3 and not /blog/media/ep1.mp3.
  EXPECT_NE(first.content_html.find("src=\"https://site.example/blog/2024/ep1.mp3\""),
            std::string::npos)
      << first.content_html;
  // Neither the entry nor its summary has a base, so the feed's /blog/ applies. The summary serves
  // as the body and so supplies the list image.
  EXPECT_EQ(feed.articles[1].image_url, "https://site.example/blog/s.png");
  EXPECT_EQ(
      feed::parse::parse_feed(icon_only, std::nullopt, "https://site.example/atom.xml")->image,
      "https://site.example/x/icons/i.ico");
}

// A title given as HTML shows the text it stands for, and stays text: its
// tags are dropped, not kept as markup; a plain-text title keeps its "&lt;".
TEST(ParseFeedTest, HtmlTitlesAreDecodedToTheirText) {
  // Two layers are in play. "Caf&amp;eacute;" becomes "Caf&eacute;" when the XML is read, and
  // "Café" only when the title is then read as HTML. The plain-text row stops after the first
  // layer, so "x &amp;lt; y" ends as "x &lt; y".
  const struct {
    const char* name;
    const char* root;  // the feed element's start tag
    // Decides whether the second layer is decoded. In Atom 0.3 mode="escaped" is enough even
    // without a type.
    const char* attributes;
    const char* written;
    const char* title;
  } cases[] = {
      {"atom html", "<feed xmlns=\"http://www.w3.org/2005/Atom\">", "type=\"html\"",
       "Caf&amp;eacute; &amp;amp; bar", "Café & bar"},
      {"atom html with a tag", "<feed xmlns=\"http://www.w3.org/2005/Atom\">", "type=\"html\"",
       "&lt;b&gt;Fish&amp;nbsp;Chips&lt;/b&gt; &amp;copy;", "Fish Chips ©"},
      {"atom 0.3 escaped", "<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\">",
       "mode=\"escaped\" type=\"text/html\"", "Atom 0.3 &amp;lt;Legacy&amp;gt;",
       "Atom 0.3 <Legacy>"},
      {"atom 0.3 escaped, no type", "<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\">",
       "mode=\"escaped\"", "A &amp;amp; B", "A & B"},
      {"atom text", "<feed xmlns=\"http://www.w3.org/2005/Atom\">", "type=\"text\"", "x &amp;lt; y",
       "x &lt; y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same title element is written on the feed and on its entry, because both must decode
    // titles by the same rule.
    const std::string doc = std::string(c.root) + "<title " + c.attributes + ">" + c.written +
                            "</title><entry><id>1</id><title " + c.attributes + ">" + c.written +
                            "</title></entry></feed>";
    auto feed = feed::parse::parse_feed(doc, std::nullopt, "https://site.example/atom.xml");
    ASSERT_TRUE(feed.ok()) << feed.error().text();
    EXPECT_EQ(feed->title, c.title);
    ASSERT_EQ(feed->articles.size(), 1u);
    EXPECT_EQ(feed->articles[0].title, c.title);
  }
}

// Shapes real feeds write that once gave no title text, no time or no picture.
TEST(ParseFeedTest, OddTitlesDatesAndPicturesAreRead) {
  // The two start tags are left open here; each row adds the rest of its document.
  const char* const kAtom03 = "<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\">";
  const char* const kPodcast = "<rss xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\">";
  // In the base64 rows white space around and within the encoded text must not matter, so the
  // title split over lines gives the same result as the unbroken one. A blank RSS image address
  // does not keep the itunes picture from being used, unlike the blank Atom logo above, which does
  // hide the icon.
  const struct {
    const char* name;
    std::string document;
    std::string title;  // the feed's and its one article's
    // A nullopt here requires that no time is given, so a parser that filled in the current time
    // would fail.
    std::optional<std::int64_t> published_at;
    std::optional<std::string> image;
  } cases[] = {
      {"atom 0.3 base64 title",
       std::string(kAtom03) + "<title mode=\"base64\">Rm94ICZhbXA7IEhvdW5k</title>" +
           "<entry><id>1</id><title mode=\"base64\">\n Rm94ICZhbXA7\n IEhvdW5k </title></entry>" +
           "</feed>",
       "Fox & Hound", std::nullopt, std::nullopt},
      {"atom 0.3 base64 html title",
       std::string(kAtom03) + "<title mode=\"base64\" type=\"text/html\">PGI+Rm94PC9iPg==</title>" +
           "<entry><id>1</id><title mode=\"base64\" type=\"text/html\">PGI+Rm94PC9iPg==</title>" +
           "</entry></feed>",
       "Fox", std::nullopt, std::nullopt},
      {"asctime date",
       "<rss><channel><title>T</title><item><guid>1</guid><title>T</title>"
       "<pubDate>Mon Jan  6 10:00:00 2025</pubDate></item></channel></rss>",
       "T", 1736157600, std::nullopt},
      {"date without T or zone",
       "<rss><channel><title>T</title><item><guid>1</guid><title>T</title>"
       "<pubDate>2025-01-06 10:00:00</pubDate></item></channel></rss>",
       "T", 1736157600, std::nullopt},
      {"date without weekday",
       "<rss><channel><title>T</title><item><guid>1</guid><title>T</title>"
       "<pubDate>06 Jan 2025 10:00 +0000</pubDate></item></channel></rss>",
       "T", 1736157600, std::nullopt},
      {"itunes image alone",
       std::string(kPodcast) + "<channel><title>T</title>" +
           "<itunes:image href=\"/cover.jpg\"/><item><guid>1</guid><title>T</title></item>" +
           "</channel></rss>",
       "T", std::nullopt, "https://pod.example/cover.jpg"},
      {"itunes image by url beside a blank image",
       std::string(kPodcast) + "<channel><title>T</title><image><url> </url></image>" +
           "<itunes:image url=\"/cover.jpg\"/><item><guid>1</guid><title>T</title></item>" +
           "</channel></rss>",
       "T", std::nullopt, "https://pod.example/cover.jpg"},
      {"itunes image of an atom feed",
       "<feed xmlns=\"http://www.w3.org/2005/Atom\" "
       "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><title>T</title>"
       "<itunes:image href=\"/cover.jpg\"/><entry><id>1</id><title>T</title></entry></feed>",
       "T", std::nullopt, "https://pod.example/cover.jpg"},
  };
  // The three dated rows write one moment in different ways and must give the same number. Two of
  // them name no zone and match the one with "+0000", so a date without a zone is read as UTC.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = feed::parse::parse_feed(c.document, std::nullopt, "https://pod.example/feed");
    ASSERT_TRUE(feed.ok()) << feed.error().text();
    EXPECT_EQ(feed->title, c.title);
    EXPECT_EQ(feed->image, c.image);
    // Checked before the only article is indexed.
    ASSERT_EQ(feed->articles.size(), 1u);
    EXPECT_EQ(feed->articles[0].title, c.title);
    EXPECT_EQ(feed->articles[0].published_at, c.published_at);
  }
}

// ---------------------------------------------------------------- entry conversion

class ConvertEntryTest : public ::testing::Test {
 protected:
  // googletest builds a new object for each test, so the entry starts empty. Within one test it
  // keeps its values between calls to convert(), so a test that tries several cases must reset the
  // fields it changed.
  ParsedEntry entry_;
  // The path has a directory and a file name, so a relative address resolves under /feed/ and one
  // starting with a slash from the root of the site.
  url::Url base_ = must_parse("https://site.example/feed/rss.xml");

  // Converts the entry as it stands at the moment of the call, so tests can change a field and
  // convert again.
  NewArticle convert() { return convert_entry(entry_, &base_); }
  void add_link(std::string href, std::string rel = "") {
    // An empty rel stands for a link that states no relation.
    entry_.links.push_back({std::move(href), std::move(rel), std::nullopt, {}});
  }
  void add_media(std::optional<std::string> address, std::optional<std::string> type) {
    // Adds a media item with one content and no thumbnail; the header image test fills in
    // thumbnails by hand.
    entry_.media.push_back({{{std::move(address), std::move(type), {}}}, {}, {}});
  }
};

// The enclosure or the replies may be listed ahead of the page itself, so taking the first link
// would send readers to an audio file. The choice is checked through a whole parse, where the
// relations come from real XML.
TEST_F(ConvertEntryTest, AtomEntryLinkSkipsEnclosureAndReplyLinks) {
  ParsedFeed feed =
      parse_fixture("atom_entry_enclosure_link_first.xml", "https://nightshift.example/atom.xml");
  ASSERT_EQ(feed.articles.size(), 3u);
  EXPECT_EQ(feed.articles[0].link, "https://nightshift.example/episodes/12");
  EXPECT_EQ(feed.articles[1].link, "https://nightshift.example/episodes/13");
  // Without an alternate link the first one is still better than none.
  EXPECT_EQ(feed.articles[2].link, "https://nightshift.example/episodes/14/notes");
  // The enclosure still becomes a player.
  EXPECT_NE(
      feed.articles[0].content_html.find(
          "<audio controls preload=\"none\" src=\"https://media.nightshift.example/ep12.mp3\">"),
      std::string::npos);
}

TEST_F(ConvertEntryTest, TextOfScriptsStylesAndTemplatesIsLeftOut) {
  // The hidden parts lie between two paragraphs, which also shows that they leave no extra space
  // behind: the break gives exactly one. The style inside the svg must go as well, although it is
  // a different element from the HTML one.
  entry_.content =
      "<p>Visible</p><script>var hidden = 1;</script><style>p{color:red}</style>"
      "<template><p>inert</p></template><svg><style>svg{}</style></svg><p>words</p>";
  NewArticle article = convert();
  EXPECT_EQ(article.content_text, "Visible words");
  EXPECT_EQ(article.summary, "Visible words");
  // The content of noscript is what a page shows where scripts do not run, so it counts as text.
  EXPECT_EQ(html_to_text("<noscript>shown</noscript><script>x</script>"), "shown");
}

TEST_F(ConvertEntryTest, ContentBodyChoiceAndEscapedMarkup) {
  using feed::reader::Markup;
  // Content and summary are optional because an empty body and an absent one are treated
  // differently: "" is kept as the body, and only nullopt falls back to the summary.
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> summary;
    std::string html;
    std::string text;
    // Tells whether escapes may be decoded into tags. Only Html allows it; for Xhtml and Text they
    // stand for characters the author meant to show.
    Markup markup = Markup::Html;
  };
  // Content without a single tag whose escapes hide tags is decoded once, so "&lt;p&gt;Fish
  // &amp;amp;" becomes "<p>Fish &amp;". "Tom &amp; Jerry" hides no tags, so it stays as it is, in
  // the text too. Once a real tag is present the HTML is left alone and only the text is decoded,
  // as in "x <y>".
  const Case cases[] = {
      {"empty body beats summary", "", "<p>summary</p>", "", ""},
      {"summary when no content", std::nullopt, "<p>summary</p>", "<p>summary</p>", "summary"},
      {"escaped markup decoded",
       "&lt;p&gt;Fish &amp;amp; &quot;chips&quot; &#39;n&#39; peas&lt;/p&gt;", std::nullopt,
       "<p>Fish &amp; \"chips\" 'n' peas</p>", "Fish & \"chips\" 'n' peas"},
      {"ampersand alone stays", "Tom &amp; Jerry", std::nullopt, "Tom &amp; Jerry",
       "Tom &amp; Jerry"},
      {"markup present: no decoding", "<b>x</b> &lt;y&gt;", std::nullopt, "<b>x</b> &lt;y&gt;",
       "x <y>"},
      {"split word", "<p>bo<b>ld</b>ly</p>", std::nullopt, "<p>bo<b>ld</b>ly</p>", "boldly"},
      // Written out here from XHTML or text: the escapes are text, never markup.
      {"xhtml holding escaped text", "&lt;i&gt;x&lt;/i&gt; &amp;amp;", std::nullopt,
       "&lt;i&gt;x&lt;/i&gt; &amp;amp;", "<i>x</i> &amp;", Markup::Xhtml},
      {"text summary", std::nullopt, "a &lt;b&gt; c", "a &lt;b&gt; c", "a <b> c", Markup::Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All four fields are set for each row, nullopt included, so nothing from the row before can
    // decide the result.
    entry_.content = c.content;
    entry_.summary = c.summary;
    entry_.content_markup = c.markup;
    entry_.summary_markup = c.markup;
    NewArticle article = convert();
    EXPECT_EQ(article.content_html, c.html);
    EXPECT_EQ(article.content_text, c.text);
  }
}

TEST_F(ConvertEntryTest, EmptyBodyStillGetsEnclosureFigures) {
  // Present but empty, so the summary below is ignored, yet the entry is not without content: the
  // player alone becomes the body.
  entry_.content = "";
  entry_.summary = "ignored";
  // No type is given, so the ".mp3" ending has to show that this is audio.
  add_media("https://cdn.example/a.mp3", std::nullopt);
  EXPECT_EQ(convert().content_html,
            "<figure><audio controls preload=\"none\" src=\"https://cdn.example/a.mp3\"></audio>"
            "</figure>");
}

TEST_F(ConvertEntryTest, SummaryCutsAt200Characters) {
  std::string two_hundred;
  // This letter takes two bytes in UTF-8, so the text is 400 bytes long. A limit counted in bytes
  // would cut it at half its length.
  for (int i = 0; i < 200; ++i) two_hundred += "\u00E9";
  entry_.content = two_hundred;
  // Exactly 200 characters fit and get no ellipsis.
  EXPECT_EQ(convert().summary, two_hundred);
  entry_.content = two_hundred + "x";
  // The 201st character is replaced by the ellipsis, so a cut summary is 201 characters long.
  EXPECT_EQ(convert().summary, two_hundred + "\u2026");
}

TEST_F(ConvertEntryTest, TitleAuthorAndDates) {
  // Spaces at the ends go and one level of escaping is removed: "&amp;amp;" becomes "&amp;" and
  // "&amp;" becomes "&". Decoding repeatedly would turn both into "&".
  entry_.title = "  A &amp;amp; B &amp; C  ";
  // The first author decides. Having no name, it is represented by its trimmed e-mail address, and
  // the second author's name is not used instead.
  entry_.authors = {{"", "  me@site.example "}, {"second", std::nullopt}};
  // With no publication time set, the time of the last update takes its place.
  entry_.updated = 20;
  NewArticle article = convert();
  EXPECT_EQ(article.title, "A &amp; B & C");
  EXPECT_EQ(article.author, "me@site.example");
  EXPECT_EQ(article.published_at, 20);

  // Without an e-mail address to replace it, even the placeholder name is better than nothing.
  entry_.authors = {{"author", std::nullopt}};
  // The update time is still 20, so the 10 expected below shows that publication comes first.
  entry_.published = 10;
  article = convert();
  EXPECT_EQ(article.author, "author");
  EXPECT_EQ(article.published_at, 10);

  // A blank name with no address gives an empty author, not a string of spaces.
  entry_.authors = {{" ", std::nullopt}};
  EXPECT_EQ(convert().author, "");
}

TEST_F(ConvertEntryTest, GuidFallsBackToLinkThenToAStableDigest) {
  // An id of spaces counts as none. Kept as a guid, it would make all such entries look like one.
  entry_.id = "  ";
  add_link("");
  EXPECT_EQ(convert().guid, "https://site.example/feed/rss.xml");  // empty link is the base

  // Removes the last source of a guid other than the entry's own title, time and content.
  entry_.links.clear();
  entry_.title = "T";
  // The time is part of the digest, which lets two notices with the same title on different days
  // stay apart.
  entry_.published = 42;
  // Past the 256-byte cut a multi-byte character must not be split.
  entry_.content = std::string(255, 'a') + "\u00E9 tail";
  // The two bytes of the accented letter are the 256th and 257th, so the cut moves back and only
  // the 255 letters before it are hashed.
  NewArticle article = convert();
  ASSERT_TRUE(article.guid.starts_with("gen:"));
  // Four characters for "gen:" and sixteen hexadecimal digits for eight bytes.
  EXPECT_EQ(article.guid.size(), 20u);
  EXPECT_EQ(convert().guid, article.guid);
  // sha256("T|Some(42)|" + 255 × "a")[0..8]
  EXPECT_EQ(article.guid, "gen:19c7bbb841c97297");
  // Changing any hashed part makes a different entry. The fixed value above guards the other
  // direction: a changed recipe would give entries already stored new guids, and they would arrive
  // a second time.
  entry_.title = "U";
  EXPECT_NE(convert().guid, article.guid);
}

TEST_F(ConvertEntryTest, HeaderImageFromMedia) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string> type;
    std::optional<std::string> expected;
  };
  // A stated type decides over the file name, so a video called v.jpg is no picture. Only without
  // a type does the ending count, regardless of case and with a style suffix such as "!w640" and
  // the query set aside. The address itself is kept whole.
  const Case cases[] = {
      {"typed jpeg", "https://cdn.example/p", "image/jpeg", "https://cdn.example/p"},
      {"video typed though .jpg", "https://cdn.example/v.jpg", "video/mp4", std::nullopt},
      {"untyped capital extension with style", "https://cdn.example/P.JPG!w640?q=1", std::nullopt,
       "https://cdn.example/P.JPG!w640?q=1"},
      {"untyped document", "https://cdn.example/a.pdf", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // add_media appends, so the item of the row before has to go first.
    entry_.media.clear();
    add_media(c.address, c.type);
    EXPECT_EQ(convert().image_header, c.expected);
  }
  // The first item has no address and its first thumbnail is blank. The search then moves on to
  // the next item and does not try the second thumbnail of the first, so the result is /thumb.png,
  // trimmed and resolved.
  entry_.media = {{{{std::nullopt, std::nullopt, {}}}, {"  ", "https://cdn.example/t.png"}, {}},
                  {{}, {" /thumb.png "}, {}}};
  EXPECT_EQ(convert().image_header, "https://site.example/thumb.png");
}

TEST(FirstImageUrlTest, FirstImageWithSourceDecides) {
  // A relative address replaces the last part of this path, so "c.png" becomes /a/c.png.
  url::Url base = must_parse("https://site.example/a/b");
  struct Case {
    const char* html;
    std::optional<std::string> expected;
  };
  // An image without src is passed over, but the first one with src settles the matter: if it is
  // blank or a data: address there is no list image, even when a good one follows. An upper-case
  // IMG is not recognised. An address that cannot be resolved is returned as written.
  const Case cases[] = {
      {"<p>no image</p>", std::nullopt},
      {"<IMG src=\"x.png\">", std::nullopt},
      {"<img alt=x><img src=\" c.png \">", "https://site.example/a/c.png"},
      {"<img src=\"data:image/png;base64,AA\"><img src=\"d.png\">", std::nullopt},
      {"<img src=\"  \"><img src=\"d.png\">", std::nullopt},
      {"<img src=\"https://[bad\">", "https://[bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(first_image_url(c.html, &base), c.expected);
  }
  // A null base is allowed and means that addresses are not resolved.
  EXPECT_EQ(first_image_url("<img src=\"c.png\">", nullptr), "c.png");
}

TEST(HtmlToTextTest, NormalisesWhiteSpace) {
  // Runs of white space become one space and those at the ends disappear. The full-width space
  // common in Chinese and Japanese text counts as white space too.
  EXPECT_EQ(html_to_text("  a \u3000 b\n\tc  "), "a b c");
  // Without a tag the input is taken as plain text, so its escapes are not decoded. The next line
  // has a tag and is read as HTML, where "&amp;" and "&nbsp;" are decoded and the comment is
  // dropped.
  EXPECT_EQ(html_to_text("&amp; stays"), "&amp; stays");
  EXPECT_EQ(html_to_text("<p> &amp; x&nbsp;y </p><!-- note -->"), "& x y");
  EXPECT_EQ(html_to_text(""), "");
}

// ---------------------------------------------------------------- independent parser

// Debian's python3-feedparser, run on the fixtures it reads without complaint.
TEST(ParseFeedTest, AgreesWithAnIndependentParser) {
  // The full path picks the system's interpreter, for which the Debian package installs the
  // module; another python3 found earlier on the search path might lack it.
  const std::string python = "/usr/bin/python3";
  // A non-zero status covers both a missing interpreter and a missing module. Either way the test
  // is skipped, so machines without the package do not fail.
  if (std::system((python + " -c 'import feedparser' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-feedparser is not installed";
  }
  struct Fixture {
    const char* name;
    const char* url;
  };
  // The BOM fixture is left out: feedparser lets the declaration beat the mark.
  const Fixture fixtures[] = {
      {"rss20_channel_with_media.xml", "https://lantern.example/feed.xml"},
      {"rss091_netscape.xml", "http://harbour.example/rss.xml"},
      {"rdf_rss10_dublin_core.rdf", "https://fernbank.example/index.rdf"},
      {"atom_self_link_logo_icon.xml", "https://quarry.example/atom.xml"},
      {"atom_entry_enclosure_link_first.xml", "https://nightshift.example/atom.xml"},
      {"rss_gbk_declared.xml", "https://chahua.example/rss"},
      {"rss_cdata_with_ampersand.xml", "https://bits.example/rss"},
      {"atom03_xml_and_base64_bodies.xml", "https://oldpress.example/atom.xml"},
      {"rss20_dublin_core_description_and_terms_dates.xml", "https://archive.example/rss"},
      {"rss20_xhtml_body.xml", "https://plainpages.example/rss"},
      {"rss20_itunes_podcast.xml", "https://nightradio.example/rss"},
      {"atom_video_channel_media_group.xml", "https://video.example/feeds/pottery.xml"},
      {"rss20_unescaped_markup_in_description.xml", "https://raw.example/rss"},
      {"atom_xhtml_prefixed_svg.xml", "https://shapes.example/atom.xml"},
      {"atom_text_bodies_stay_text.xml", "https://lessons.example/atom.xml"},
  };
  // Left out as well: the permalink fixture, where feedparser takes "48213" for an address
  // on the feed's site, and the Korean one, which it reads as windows-1252.
  for (const Fixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    // The parts are joined by spaces and go through the shell without quotes, so the fixture names
    // and addresses in the table must not contain spaces or characters such as "&".
    std::string command = python + " " + testing_support::fixtures_dir() +
                          "/feeds/feedparser_dump.py " + fixture_path(fixture.name) + " " +
                          fixture.url;
    // Only the script's standard output is read here; its error messages go to the test's own
    // error stream.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // pclose waits for the script and returns its exit status. It comes after the output has been
    // read to the end, since a script still writing to a full pipe would otherwise never finish.
    ASSERT_EQ(pclose(pipe), 0) << output;
    auto reference = nlohmann::json::parse(output);
    // feedparser sets bozo when a feed is malformed. Its values would then be guesses and no fair
    // reference.
    ASSERT_FALSE(reference["bozo"].get<bool>());

    ParsedFeed ours = parse_fixture(fixture.name, fixture.url);
    EXPECT_EQ(ours.title, reference["title"].get<std::string>());
    // Both lists are walked with one index, so their lengths have to agree first.
    ASSERT_EQ(ours.articles.size(), reference["entries"].size());
    for (std::size_t i = 0; i < ours.articles.size(); ++i) {
      // Adds the entry's position to the fixture name already in the trace.
      SCOPED_TRACE(i);
      const NewArticle& article = ours.articles[i];
      const auto& entry = reference["entries"][i];
      EXPECT_EQ(article.title, entry["title"].get<std::string>());
      // feedparser takes an id that looks like an address for the missing
      // alternate link; we take the entry's first link.
      if (!entry["link_is_id"].get<bool>()) {
        EXPECT_EQ(article.link, entry["link"].get<std::string>());
      }
      // A null means that the reference has no value for this field, so there is nothing to
      // compare. Here that leaves out entries whose guid we derive ourselves.
      if (!entry["id"].is_null()) {
        EXPECT_EQ(article.guid, entry["id"].get<std::string>());
      }
      // Times are compared as whole numbers, so a different reading of a zone shows up as a
      // difference in seconds.
      if (!entry["date"].is_null()) {
        EXPECT_EQ(article.published_at, entry["date"].get<std::int64_t>());
      }
      if (!entry["author"].is_null()) {
        EXPECT_EQ(article.author, entry["author"].get<std::string>());
      }
    }
  }
}

}  // namespace

}  // namespace core_feed_parse_test
