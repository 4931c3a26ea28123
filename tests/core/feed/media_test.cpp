/*
 * Checks how a feed entry's enclosures become audio or video players at the end of its content.
 * appended() builds an entry from address and type pairs and returns the content after the call,
 * and figure() writes the markup expected for one player. An enclosure that is neither audio nor
 * video, or is already shown, leaves the content as it was.
 */
#include "core/feed/media.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace core_feed_media_test {

namespace {

struct Media {
  std::optional<std::string> address;
  std::optional<std::string> type;
};

// Inserts `src` without escaping, so callers pass the address as it should appear in the output: &
// as &amp; and a double quote as %22.
std::string figure(const std::string& kind, const std::string& src) {
  return "<figure><" + kind + " controls preload=\"none\" src=\"" + src + "\"></" + kind +
         "></figure>";
}

std::string appended(std::string content, const std::vector<Media>& media) {
  feed::reader::Entry entry;
  // Each pair becomes a media object of its own with a single content entry, so the list order is
  // the enclosure order.
  for (const Media& m : media) entry.media.push_back({{{m.address, m.type, {}}}, {}, {}});
  feed::media::append_enclosures(content, entry);
  return content;
}

TEST(AppendEnclosuresTest, DecidesKindByTypeAndExtension) {
  struct Case {
    const char* name;
    Media media;
    std::string expected;
  };
  // Audio wins if either the type or the extension says so: audio/mpeg on .mp4 and video/mp4 on
  // .mp3 both give an audio player. The extension is read in any case and without the query, as in
  // A.MP3?x.
  const Case cases[] = {
      {"audio type beats .mp4",
       {"https://c.example/a.mp4", "audio/mpeg"},
       figure("audio", "https://c.example/a.mp4")},
      {"audio extension beats video type",
       {"https://c.example/a.mp3", "video/mp4"},
       figure("audio", "https://c.example/a.mp3")},
      {"capital extension, untyped",
       {"https://c.example/A.MP3?x", std::nullopt},
       figure("audio", "https://c.example/A.MP3?x")},
      {"video type", {"https://c.example/v", "video/webm"}, figure("video", "https://c.example/v")},
      {"image adds nothing", {"https://c.example/i.png", "image/png"}, ""},
      {"ftp adds nothing", {"ftp://c.example/a.mp3", "audio/mpeg"}, ""},
      {"no address adds nothing", {std::nullopt, "audio/mpeg"}, ""},
      {"ampersand escaped",
       {"https://c.example/a.mp3?x=1&y=\"2\"", std::nullopt},
       figure("audio", "https://c.example/a.mp3?x=1&amp;y=%222%22")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appended("", {c.media}), c.expected);
  }
}

TEST(AppendEnclosuresTest, SkipsWhatTheContentOrAnEarlierEnclosureShows) {
  const std::string content =
      "<audio src=\"https://c.example/in.mp3\"></audio>"
      "<video><source src=\"https://c.example/in.mp4\"><track src=\"https://c.example/t.mp3\">"
      "</video>";
  // The first two are already shown, by an audio src and a source child. A track's src does not
  // count as shown, so t.mp3 is added once and its repeat is skipped.
  std::string result = appended(content, {{"https://c.example/in.mp3", "audio/mpeg"},
                                          {"https://c.example/in.mp4", "video/mp4"},
                                          {"https://c.example/t.mp3", std::nullopt},
                                          {"https://c.example/t.mp3", std::nullopt}});
  EXPECT_EQ(result, content + figure("audio", "https://c.example/t.mp3"));
  EXPECT_EQ(appended("<p>x</p>", {}), "<p>x</p>");
}

}  // namespace

}  // namespace core_feed_media_test
