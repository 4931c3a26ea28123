// feed::media::append_missing_media: the feed's audio and video carried into
// extracted full text.
#include <gtest/gtest.h>

#include <string>

#include "core/feed/media.h"

namespace core_feed_media_carry_over_test {

namespace {

// `source` holds the media to carry over, `target` the text that receives them, and `expected` the
// target after the call.
struct Case {
  const char* name;
  const char* source;
  const char* target;
  const char* expected;
};

TEST(AppendMissingMediaTest, AppendsOnlyMediaTheTargetLacks) {
  // A medium is skipped when its address already occurs in the target's markup, even as plain
  // text. The match is on spelling: the source's &amp; stands for a bare &, while the target still
  // contains &amp;, so that audio is appended although the link names the same file. An empty src
  // on the element itself counts as having no address, even with a usable source child. Videos
  // gain controls="" when they lack it, and an audio nested in a video comes out once, inside it.
  const Case cases[] = {
      {"own empty src wins over a source child",
       "<audio src=\"\"><source src=\"https://m.example/a.mp3\"></audio>", "<p>t</p>", "<p>t</p>"},
      {"video without src takes its first source",
       "<video><source src=\"https://m.example/v.mp4\"><source src=\"https://m.example/v.webm\">"
       "</video>",
       "<p>t</p>",
       "<p>t</p><video controls=\"\"><source src=\"https://m.example/v.mp4\"><source "
       "src=\"https://m.example/v.webm\"></video>"},
      {"same address twice is carried once",
       "<audio src=\"https://m.example/a.mp3\"></audio><p>x</p>"
       "<audio controls src=\"https://m.example/a.mp3\"></audio>",
       "", "<audio src=\"https://m.example/a.mp3\"></audio>"},
      {"address anywhere in the target, even as text",
       "<audio src=\"https://m.example/a.mp3\"></audio>",
       "<p>Download: https://m.example/a.mp3</p>", "<p>Download: https://m.example/a.mp3</p>"},
      {"address written differently is not recognised",
       "<audio src=\"https://m.example/a.mp3?x=1&amp;y=2\"></audio>",
       "<a href=\"https://m.example/a.mp3?x=1&amp;y=2\">ep</a>",
       "<a href=\"https://m.example/a.mp3?x=1&amp;y=2\">ep</a>"
       "<audio src=\"https://m.example/a.mp3?x=1&amp;y=2\"></audio>"},
      {"nested media are walked too",
       "<div><figure><video src=\"https://m.example/v.mp4\"><audio "
       "src=\"https://m.example/in.mp3\"></audio></video></figure></div>",
       "",
       "<video src=\"https://m.example/v.mp4\" controls=\"\"><audio "
       "src=\"https://m.example/in.mp3\"></audio></video>"},
      {"no media leaves the target alone", "<p>only text</p><img src=\"i.png\">", "<p>t</p>",
       "<p>t</p>"},
      {"media without any address are skipped", "<video><track kind=\"captions\"></video>", "x",
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh string for each row, because the call edits its target in place.
    std::string target = c.target;
    feed::media::append_missing_media(c.source, target, "https://page.example/post");
    EXPECT_EQ(target, c.expected);
  }
}

}  // namespace

}  // namespace core_feed_media_carry_over_test
