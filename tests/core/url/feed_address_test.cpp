#include "core/url/feed_address.h"

#include <gtest/gtest.h>

#include <string>

namespace core_url_feed_address_test {

namespace {

using url::feed_address::checked_address;

// What a subscription stores, or why it is refused, for what was typed or
// imported: the address must be one the refresh can fetch as it is stored.
TEST(CheckedAddressTest, StoresFetchableAddressesAndRefusesTheRest) {
  const std::string unfetchable(url::feed_address::kUnfetchableText);
  const std::string no_host(url::feed_address::kNoHostText);
  const std::string empty(url::feed_address::kEmptyText);
  const struct {
    const char* typed;
    std::string stored;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"example.com/rss", "https://example.com/rss", ""},
      {"  https://example.com/feed。", "https://example.com/feed", ""},
      {"http://127.0.0.1:9/back.xml", "http://127.0.0.1:9/back.xml", ""},
      {"HTTPS://a.example/feed", "HTTPS://a.example/feed", ""},
      {"feed://example.com/rss", "https://example.com/rss", ""},
      {"rsshub://news/latest", "https://rsshub.app/news/latest", ""},
      // A host and port are no scheme.
      {"localhost:8080/feed.xml", "https://localhost:8080/feed.xml", ""},
      {"example.com:8443", "https://example.com:8443", ""},
      // A "://" past the start, in a query or a path, is no scheme either.
      {"example.com/?u=https://x", "https://example.com/?u=https://x", ""},
      {"example.com/r/http://x.example/feed", "https://example.com/r/http://x.example/feed", ""},
      {"localhost:8080/?u=https://x", "https://localhost:8080/?u=https://x", ""},
      {"", "", empty},
      {" \t\u3000 ", "", empty},
      {"。", "", empty},
      // Schemes other than http(s), refused before "https://" goes in front.
      {"javascript:alert(1)", "", unfetchable},
      {"file:///etc/passwd", "", unfetchable},
      {"file:/etc/passwd", "", unfetchable},
      {"data:text/xml,<rss/>", "", unfetchable},
      {"mailto:a@example.com", "", unfetchable},
      {"ftp://f.example/feed", "", unfetchable},
      {"gopher://g.example/1", "", unfetchable},
      {"ebook://3f2a/book.epub", "", unfetchable},
      // http(s) without its "//": the host would be read as "http".
      {"http:\\\\127.0.0.1:9\\back.xml", "", no_host},
      {"http:/example.com/rss", "", no_host},
      {"https:example.com", "", no_host},
      {"http:///x.xml", "", no_host},
      {"//127.0.0.1:9/x", "", no_host},
      {"https://", "", no_host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto checked = checked_address(c.typed);
    if (c.stored.empty()) {
      ASSERT_FALSE(checked.ok()) << *checked;
      EXPECT_EQ(checked.error().kind(), error::Kind::Url);
      EXPECT_EQ(checked.error().text(), c.error);
    } else {
      ASSERT_TRUE(checked.ok()) << checked.error().text();
      EXPECT_EQ(*checked, c.stored);
    }
  }
  const std::string long_address = "https://l.example/" + std::string(9000, 'a');
  ASSERT_FALSE(checked_address(long_address).ok());
  EXPECT_EQ(checked_address(long_address).error().text(), url::feed_address::kAddressTooLongText);
}

}  // namespace

}  // namespace core_url_feed_address_test
