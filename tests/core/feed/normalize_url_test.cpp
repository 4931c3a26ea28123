#include <gtest/gtest.h>

#include "core/feed/fetch.h"

namespace core_feed_normalize_url_test {

namespace {

TEST(NormalizeUrlTest, TypedAndImportedAddresses) {
  const struct {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"  example.com/rss  ", "https://example.com/rss"},
      {"\u3000https://example.com/rss\u00a0\n", "https://example.com/rss"},
      {"https://example.com/feed。", "https://example.com/feed"},
      {"https://example.com/feed”！", "https://example.com/feed"},
      {"https://example.com/feed’，；？、。", "https://example.com/feed"},
      // Only the trailing marks go, and white space they uncover stays.
      {"https://example.com/a 。", "https://example.com/a "},
      {"https://example.com/。a", "https://example.com/。a"},
      {"https://example.com/feed\"", "https://example.com/feed\""},
      {"feed://example.com/rss", "https://example.com/rss"},
      {"feed:https://example.com/rss", "https://example.com/rss"},
      {"feed:http://example.com/rss", "http://example.com/rss"},
      {"feed:example.com/rss", "https://example.com/rss"},
      {"FEED://example.com/rss", "FEED://example.com/rss"},
      {"Feed:example.com/rss", "https://Feed:example.com/rss"},
      {"http://example.com/rss", "http://example.com/rss"},
      {"ebook://3f2a/book.epub", "ebook://3f2a/book.epub"},
      // A "://" past the start is no scheme.
      {"example.com/?u=https://other.example/", "https://example.com/?u=https://other.example/"},
      {"feed:example.com/?u=https://x", "https://example.com/?u=https://x"},
      {"rsshub://news/latest", "https://rsshub.app/news/latest"},
      {"RSSHUB://news/latest", "RSSHUB://news/latest"},
      {"", "https://"},
      {" \t\u2003 ", "https://"},
      {"。", "https://"},
  };
  for (const auto& c : cases) {
    // A failure names the input, as all rows share one assertion.
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(feed::fetch::normalize_url(c.typed), c.stored);
  }
}

// Only the host is replaced; an empty rest still yields the slash after it.
TEST(NormalizeUrlTest, RsshubHostCanBeChosen) {
  EXPECT_EQ(feed::fetch::normalize_url("rsshub://github/issue/x", "hub.example.org"),
            "https://hub.example.org/github/issue/x");
  EXPECT_EQ(feed::fetch::normalize_url("rsshub://", "hub.example.org"), "https://hub.example.org/");
}

}  // namespace

}  // namespace core_feed_normalize_url_test
