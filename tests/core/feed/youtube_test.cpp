/*
 * Feeds small pieces of markup to the YouTube iframe rewrite and compares the whole output, so the
 * text around a player is checked as well as the player. Both tests run a table of rows through
 * the same call and build the expected link with one shared helper. The first table varies the
 * address and the form of the tag, the second the place in the markup where the iframe text
 * stands. Input that must be left alone is expected back unchanged.
 */
#include "core/feed/youtube.h"

#include <gtest/gtest.h>

#include <string>

namespace core_feed_youtube_test {

namespace {

// The id goes in twice, into the watch address and into data-tl-youtube. The markup is spelled out
// in full, so a change to the rewrite's output, even to the order of attributes, has to be made
// here too.
std::string youtube_link(const std::string& id) {
  return "<p><a href=\"https://www.youtube.com/watch?v=" + id + "\" data-tl-youtube=\"" + id +
         "\">YouTube 视频</a></p>";
}

TEST(RewriteYoutubeIframesTest, RewritesOnlyPlayers) {
  const std::string link = youtube_link("dQw4w9WgXcQ");
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The id rows pin its length at eleven: ten and twelve characters both stay. "dQw4w9.gXcQ" has
  // eleven and stays as well, because of its full stop. In the protocol-relative row the query
  // ?start=9 leaves no trace in the link.
  const Case cases[] = {
      {"capitals matched",
       R"~(<IFRAME SRC="https://www.youtube.com/embed/dQw4w9WgXcQ"></IFRAME >)~", link},
      {"self-closing", R"~(a<iframe src="https://youtube-nocookie.com/embed/dQw4w9WgXcQ"/>b)~",
       "a" + link + "b"},
      {"protocol-relative", R"~(<iframe src="//youtube.com/embed/dQw4w9WgXcQ?start=9"></iframe>)~",
       link},
      {"host in capitals", R"~(<iframe src="https://WWW.YouTube.com/embed/dQw4w9WgXcQ"></iframe>)~",
       link},
      {"path only stays", R"~(<iframe src="/embed/dQw4w9WgXcQ"></iframe>)~",
       R"~(<iframe src="/embed/dQw4w9WgXcQ"></iframe>)~"},
      {"10 chars stays", R"~(<iframe src="https://youtube.com/embed/dQw4w9WgXc"></iframe>)~",
       R"~(<iframe src="https://youtube.com/embed/dQw4w9WgXc"></iframe>)~"},
      {"12 chars stays", R"~(<iframe src="https://youtube.com/embed/dQw4w9WgXcQQ"></iframe>)~",
       R"~(<iframe src="https://youtube.com/embed/dQw4w9WgXcQQ"></iframe>)~"},
      {"trailing slash stays",
       R"~(<iframe src="https://youtube.com/embed/dQw4w9WgXcQ/"></iframe>)~",
       R"~(<iframe src="https://youtube.com/embed/dQw4w9WgXcQ/"></iframe>)~"},
      {"full stop stays", R"~(<iframe src="https://youtube.com/embed/dQw4w9.gXcQ"></iframe>)~",
       R"~(<iframe src="https://youtube.com/embed/dQw4w9.gXcQ"></iframe>)~"},
      {"mobile host stays", R"~(<iframe src="https://m.youtube.com/embed/dQw4w9WgXcQ"></iframe>)~",
       R"~(<iframe src="https://m.youtube.com/embed/dQw4w9WgXcQ"></iframe>)~"},
      {"two players in place",
       R"~(<iframe src="https://youtube.com/embed/dQw4w9WgXcQ"></iframe>-<iframe src="https://youtube.com/embed/aaaaaaaaaaa"></iframe>)~",
       link + "-" + youtube_link("aaaaaaaaaaa")},
      // The first iframe's text runs to the end, so the second is text.
      {"player inside an unclosed iframe stays",
       R"~(<iframe src="x"><iframe src="https://youtube.com/embed/dQw4w9WgXcQ"/>)~",
       R"~(<iframe src="x"><iframe src="https://youtube.com/embed/dQw4w9WgXcQ"/>)~"},
      {"self-closed players in a row",
       R"~(<IFRAME SRC="https://youtube.com/embed/dQw4w9WgXcQ"/>-)~"
       R"~(<iframe src="https://youtube.com/embed/dQw4w9WgXcQ"/>-)~"
       R"~(<iframe src="https://youtube.com/embed/aaaaaaaaaaa"/>)~",
       link + "-" + link + "-" + youtube_link("aaaaaaaaaaa")},
      {"no iframe", "<p>text</p>", "<p>text</p>"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not end the loop, so one run reports all failing rows, and the trace tells
    // them apart by name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed::youtube::rewrite_youtube_iframes(c.input), c.expected);
  }
}

// Iframes are read as the tree builder reads tags; the pattern the pass once
// used cut them at the first ">" and found them in comments, attribute values
// and raw text, and ran past an end tag with attributes to a later one.
TEST(RewriteYoutubeIframesTest, ReadsTagsWhereTheTreeBuilderDoes) {
  const std::string player = "https://www.youtube.com/embed/dQw4w9WgXcQ";
  const std::string link = youtube_link("dQw4w9WgXcQ");
  struct Case {
    const char* name;
    std::string input;
    std::string expected;  // empty: unchanged
  };
  // In the last row the quote after title= is never closed, so "/>" belongs to the value, the tag
  // has no end and there is no iframe to rewrite.
  const Case cases[] = {
      {"'>' in a quoted value", "<iframe title=\"a>b\" src=\"" + player + "\"/>", link},
      {"in a quoted value", "<p title=\"<iframe src='" + player + "'></iframe>\">x</p>", ""},
      {"in a comment", "<!-- <iframe src=\"" + player + "\"></iframe> -->", ""},
      {"in a script", "<script>s = '<iframe src=\"" + player + "\"></iframe>';</script>", ""},
      {"in a textarea, capitals", "<TEXTAREA><iframe src=\"" + player + "\"></iframe></TEXTAREA>",
       ""},
      {"an end tag with attributes ends it",
       "<iframe src=\"" + player + "\">x</iframe class=y>kept</iframe>", link + "kept</iframe>"},
      {"cut off by the end", "<iframe src=\"" + player + "\" title=\"a/>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `expected` is swapped for the input itself. This table therefore can't hold a row
    // whose output should be empty.
    EXPECT_EQ(feed::youtube::rewrite_youtube_iframes(c.input),
              c.expected.empty() ? c.input : c.expected);
  }
}

}  // namespace

}  // namespace core_feed_youtube_test
