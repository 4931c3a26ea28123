#include "core/url/url.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace core_url_url_test {

namespace {

using namespace std::literals;

// One parse with the canonical href a browser gives (nullptr: the parse
// fails) and, where the row checks it, the origin.
struct UrlCase {
  std::string_view input;
  const char* base;
  const char* href;
  const char* origin;
};

constexpr const char* kBlog = "https://example.com/blog/post?x=1#top";

constexpr UrlCase kCases[] = {
    // Trimming, case, default ports and credentials.
    {"https://example.com/feed.xml", nullptr, "https://example.com/feed.xml",
     "https://example.com"},
    {"HTTP://EXAMPLE.COM/Path", nullptr, "http://example.com/Path", "http://example.com"},
    {"  https://example.com/a b  ", nullptr, "https://example.com/a%20b", nullptr},
    {"ht\ttp://exa\nmple.com/\r", nullptr, "http://example.com/", nullptr},
    {"\x00\x1f https://example.com/x \x01"sv, nullptr, "https://example.com/x", nullptr},
    {"https://example.com", nullptr, "https://example.com/", nullptr},
    {"https://example.com:443/", nullptr, "https://example.com/", "https://example.com"},
    {"http://example.com:80/x", nullptr, "http://example.com/x", nullptr},
    {"http://example.com:8080/x", nullptr, "http://example.com:8080/x", "http://example.com:8080"},
    {"https://example.com:0443/", nullptr, "https://example.com/", nullptr},
    {"http://example.com:65535/", nullptr, "http://example.com:65535/", nullptr},
    {"http://example.com:65536/", nullptr, nullptr, nullptr},
    {"http://example.com:8a/", nullptr, nullptr, nullptr},
    {"http://example.com:/", nullptr, "http://example.com/", nullptr},
    {"ws://example.com:80/chat", nullptr, "ws://example.com/chat", "ws://example.com"},
    {"wss://example.com:443/", nullptr, "wss://example.com/", "wss://example.com"},
    {"ftp://example.com:21/file", nullptr, "ftp://example.com/file", "ftp://example.com"},
    {"ws://example.com:443/", nullptr, "ws://example.com:443/", "ws://example.com:443"},
    {"http://user:pa ss@example.com/", nullptr, "http://user:pa%20ss@example.com/",
     "http://example.com"},
    {"http://us@er:p@ss:w@example.com/", nullptr, "http://us%40er:p%40ss%3Aw@example.com/",
     nullptr},
    {"http://:pass@example.com/", nullptr, "http://:pass@example.com/", nullptr},
    {"http://user:@example.com/", nullptr, "http://user@example.com/", nullptr},
    {"http://@example.com/", nullptr, "http://example.com/", nullptr},
    {"http://user@/x", nullptr, nullptr, nullptr},
    {"http://u;s=r:p/w%40@example.com/", nullptr, nullptr, nullptr},
    {"http://u;s=r:p[w]|^@example.com/", nullptr, "http://u%3Bs%3Dr:p%5Bw%5D%7C%5E@example.com/",
     nullptr},
    // Slashes, missing hosts and forbidden host characters.
    {"http:///example.com/", nullptr, "http://example.com/", nullptr},
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b", nullptr},
    {"https:example.com/x", nullptr, "https://example.com/x", nullptr},
    {"http://", nullptr, nullptr, nullptr},
    {"http://a b/", nullptr, nullptr, nullptr},
    {"http://a<b/", nullptr, nullptr, nullptr},
    {"http://a^b/", nullptr, nullptr, nullptr},
    {"http://exa%41mple.com/", nullptr, "http://exaample.com/", nullptr},
    {"http://example%2ecom/", nullptr, "http://example.com/", nullptr},
    {"http://ex%00ample/", nullptr, nullptr, nullptr},
    {"http://%zz/", nullptr, nullptr, nullptr},
    // International domain names.
    {"http://Bücher.DE/", nullptr, "http://xn--bcher-kva.de/", "http://xn--bcher-kva.de"},
    {"https://例え.テスト/", nullptr, "https://xn--r8jz45g.xn--zckzah/",
     "https://xn--r8jz45g.xn--zckzah"},
    {"http://中文.中国/feed", nullptr, "http://xn--fiq228c.xn--fiqs8s/feed", nullptr},
    {"http://faß.de/", nullptr, "http://xn--fa-hia.de/", nullptr},
    {"http://ＥＸＡＭＰＬＥ.com/", nullptr, "http://example.com/", nullptr},
    {"http://XN--BCHER-KVA.de/", nullptr, "http://xn--bcher-kva.de/", nullptr},
    {"http://xn--/", nullptr, nullptr, nullptr},
    {"http://xn--a.com/", nullptr, nullptr, nullptr},
    {"http://a\u200db.com/", nullptr, nullptr, nullptr},
    {"http://%E4%B8%AD.cn/", nullptr, "http://xn--fiq.cn/", nullptr},
    {"http://example.com./", nullptr, "http://example.com./", nullptr},
    {"http://a..b/", nullptr, "http://a..b/", nullptr},
    {"http://-a.com/", nullptr, "http://-a.com/", nullptr},
    {"http://a_b.com/", nullptr, "http://a_b.com/", nullptr},
    {"http://％41.com/", nullptr, nullptr, nullptr},
    {"http://\u05d0\u05d1.com/", nullptr, "http://xn--4dbc.com/", nullptr},
    {"http://ab--c.com/", nullptr, "http://ab--c.com/", nullptr},
    // IPv4 in its number forms.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/", nullptr},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/", nullptr},
    {"http://0x7F000001:8080/", nullptr, "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
    {"http://192.168.1/", nullptr, "http://192.168.0.1/", nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr, nullptr},
    {"http://256.0.0.1/", nullptr, nullptr, nullptr},
    {"http://1.2.3.256/", nullptr, nullptr, nullptr},
    {"http://1.2.65535/", nullptr, "http://1.2.255.255/", nullptr},
    {"http://4294967295/", nullptr, "http://255.255.255.255/", nullptr},
    {"http://4294967296/", nullptr, nullptr, nullptr},
    {"http://09.1/", nullptr, nullptr, nullptr},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/", nullptr},
    {"http://0x/", nullptr, "http://0.0.0.0/", nullptr},
    {"http://1.2.3.4.example/", nullptr, "http://1.2.3.4.example/", nullptr},
    {"http://example.0x1g/", nullptr, "http://example.0x1g/", nullptr},
    {"http://１２７.0.0.1/", nullptr, "http://127.0.0.1/", nullptr},
    // IPv6.
    {"http://[::1]/", nullptr, "http://[::1]/", "http://[::1]"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/", "http://[::1]:8080"},
    {"http://[2001:DB8::0:1]/", nullptr, "http://[2001:db8::1]/", nullptr},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/", nullptr},
    {"http://[1:0:0:4:0:0:7:8]/", nullptr, "http://[1::4:0:0:7:8]/", nullptr},
    {"http://[1:2:3:4:5:6:0:8]/", nullptr, "http://[1:2:3:4:5:6:0:8]/", nullptr},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/", nullptr},
    {"http://[0:0:0:0:0:0:0:0]/", nullptr, "http://[::]/", nullptr},
    {"http://[::1/", nullptr, nullptr, nullptr},
    {"http://[1::2::3]/", nullptr, nullptr, nullptr},
    {"http://[12345::]/", nullptr, nullptr, nullptr},
    {"http://[::1.2.3]/", nullptr, nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr, nullptr},
    {"http://[::1]x/", nullptr, nullptr, nullptr},
    // Paths, dot segments and percent-encoding.
    {"http://example.com/a/./b/../c", nullptr, "http://example.com/a/c", nullptr},
    {"http://example.com/a/%2e%2E/b", nullptr, "http://example.com/b", nullptr},
    {"http://example.com/a/.%2e", nullptr, "http://example.com/", nullptr},
    {"http://example.com/../../x", nullptr, "http://example.com/x", nullptr},
    {"http://example.com/a/b/..", nullptr, "http://example.com/a/", nullptr},
    {"http://example.com/a/b/.?q", nullptr, "http://example.com/a/b/?q", nullptr},
    {"http://example.com/é?é#é", nullptr, "http://example.com/%C3%A9?%C3%A9#%C3%A9", nullptr},
    {"http://example.com/a\"<>`{}|^b", nullptr, "http://example.com/a%22%3C%3E%60%7B%7D|^b",
     nullptr},
    {"http://example.com/?q=a b&c=\"'<>#f", nullptr, "http://example.com/?q=a%20b&c=%22%27%3C%3E#f",
     nullptr},
    {"sc://example.com/?q='x' y", nullptr, "sc://example.com/?q='x'%20y", nullptr},
    {"http://example.com/#a b\"<>`#", nullptr, "http://example.com/#a%20b%22%3C%3E%60#", nullptr},
    {"http://example.com/%zz%41", nullptr, "http://example.com/%zz%41", nullptr},
    {"http://example.com/a%2fb", nullptr, "http://example.com/a%2fb", nullptr},
    {"http://example.com/a\\b", nullptr, "http://example.com/a/b", nullptr},
    {"http://example.com/\x00\x7f"sv, nullptr, "http://example.com/%00%7F", nullptr},
    // Relative references.
    {"feed.xml", kBlog, "https://example.com/blog/feed.xml", nullptr},
    {"/rss", kBlog, "https://example.com/rss", nullptr},
    {"../atom.xml", kBlog, "https://example.com/atom.xml", nullptr},
    {"../../../atom.xml", kBlog, "https://example.com/atom.xml", nullptr},
    {"//cdn.example.net/a.png", kBlog, "https://cdn.example.net/a.png", "https://cdn.example.net"},
    {"?page=2", kBlog, "https://example.com/blog/post?page=2", nullptr},
    {"#comments", kBlog, "https://example.com/blog/post?x=1#comments", nullptr},
    {"", kBlog, "https://example.com/blog/post?x=1", nullptr},
    {"\\\\other.example/x", kBlog, "https://other.example/x", nullptr},
    {".", kBlog, "https://example.com/blog/", nullptr},
    {"./", kBlog, "https://example.com/blog/", nullptr},
    {"  /feed  ", kBlog, "https://example.com/feed", nullptr},
    {"a?b#c", kBlog, "https://example.com/blog/a?b#c", nullptr},
    {"/", kBlog, "https://example.com/", nullptr},
    {"http:foo", "http://example.com/a/b", "http://example.com/a/foo", nullptr},
    {"http:/x", "http://example.com/a/b", "http://example.com/x", nullptr},
    {"https:foo", "http://example.com/a/b", "https://foo/", nullptr},
    {"javascript:alert(1)", kBlog, "javascript:alert(1)", "null"},
    {"mailto:a@b.com", kBlog, "mailto:a@b.com", nullptr},
    {"feed.xml", nullptr, nullptr, nullptr},
    {"x", "mailto:a@b", nullptr, nullptr},
    {"#frag", "data:text/plain,hi", "data:text/plain,hi#frag", nullptr},
    {"g", "sc://h/a/b", "sc://h/a/g", nullptr},
    {"../g", "sc:/a/b/c", "sc:/a/g", nullptr},
    // Non-special schemes, opaque paths and opaque hosts.
    {"mailto:Someone@Example.com?subject=Hi There", nullptr,
     "mailto:Someone@Example.com?subject=Hi%20There", "null"},
    {"data:text/html,<b>hi</b>", nullptr, "data:text/html,<b>hi</b>", nullptr},
    {"data:,a b", nullptr, "data:,a b", nullptr},
    {"javascript:void(0)", nullptr, "javascript:void(0)", nullptr},
    {"urn:ISBN:0451450523", nullptr, "urn:ISBN:0451450523", nullptr},
    {"sc://Example.COM/x", nullptr, "sc://Example.COM/x", "null"},
    {"sc://ex ample/", nullptr, nullptr, nullptr},
    {"sc://é/", nullptr, "sc://%C3%A9/", nullptr},
    {"sc://a%zz/", nullptr, "sc://a%zz/", nullptr},
    {"sc:///x", nullptr, "sc:///x", nullptr},
    {"sc:/a/../b", nullptr, "sc:/b", nullptr},
    {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/", nullptr},
    {"sc://h/..//p", nullptr, "sc://h//p", nullptr},
    {"sc://:80/", nullptr, nullptr, nullptr},
    {"sc://h:99999/", nullptr, nullptr, nullptr},
    {"sc://h:0/", nullptr, "sc://h:0/", nullptr},
    {"git+ssh://git@github.com/x.git", nullptr, "git+ssh://git@github.com/x.git", nullptr},
    {"sc://[::1]/", nullptr, "sc://[::1]/", nullptr},
    {"sc:", nullptr, "sc:", nullptr},
    {"1http://x/", nullptr, nullptr, nullptr},
    {"http+unix://x/", nullptr, "http+unix://x/", nullptr},
    {"sc://h\\x", nullptr, nullptr, nullptr},
    // file: URLs and the origin of blob: URLs.
    {"file:///C:/Users/a.txt", nullptr, "file:///C:/Users/a.txt", "null"},
    {"file://localhost/etc/passwd", nullptr, "file:///etc/passwd", nullptr},
    {"file:///etc/../passwd", nullptr, "file:///passwd", nullptr},
    {"file:c:\\foo\\bar", nullptr, "file:///c:/foo/bar", nullptr},
    {"file://C|/x", nullptr, "file:///C:/x", nullptr},
    {"file://server/share/x", nullptr, "file://server/share/x", "null"},
    {"/C:/x/../..", "file:///C:/a", "file:///C:/", nullptr},
    {"..", "file:///C:/", "file:///C:/", nullptr},
    {"d:/x", "file:///C:/a", "d:/x", nullptr},
    {"/x", "file:///C:/a", "file:///C:/x", nullptr},
    {"file:/x", nullptr, "file:///x", nullptr},
    {"blob:https://example.com/uuid", nullptr, "blob:https://example.com/uuid",
     "https://example.com"},
    {"blob:ftp://example.com/x", nullptr, "blob:ftp://example.com/x", "null"},
    {"blob:nothing", nullptr, "blob:nothing", "null"},
};

Result<url::Url> parse_case(const UrlCase& c) {
  if (c.base == nullptr) return url::parse(c.input);
  auto base = url::parse(c.base);
  if (!base.ok()) return std::move(base).error();
  return url::parse(c.input, &*base);
}

std::string trace(const UrlCase& c) {
  return "input \"" + std::string(c.input) + "\" base " + (c.base ? c.base : "none");
}

TEST(UrlParseTest, TableGivesCanonicalHrefAndOrigin) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace(c));
    const auto parsed = parse_case(c);
    if (c.href == nullptr) {
      ASSERT_FALSE(parsed.ok()) << parsed->href();
      EXPECT_TRUE(parsed.error().is(error::Kind::Url));
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->href(), c.href);
    if (c.origin != nullptr) {
      EXPECT_EQ(parsed->origin(), c.origin);
    }
    // The canonical form is a fixed point.
    const auto again = url::parse(parsed->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(UrlParseTest, AccessorsSplitTheCanonicalForm) {
  const auto u = url::parse("HTTPS://us er:p%40ss@Example.COM:8443/a/b;c?q=1&r= 2#frag ment");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->protocol(), "https:");
  EXPECT_TRUE(u->is_special());
  EXPECT_EQ(u->username(), "us%20er");
  EXPECT_EQ(u->password(), "p%40ss");
  EXPECT_EQ(u->hostname(), "example.com");
  EXPECT_EQ(u->host(), "example.com:8443");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->pathname(), "/a/b;c");
  EXPECT_EQ(u->query(), "q=1&r=%202");
  EXPECT_EQ(u->search(), "?q=1&r=%202");
  EXPECT_EQ(u->fragment(), "frag%20ment");
  EXPECT_EQ(u->hash(), "#frag%20ment");
  EXPECT_EQ(u->href_without_fragment(), "https://us%20er:p%40ss@example.com:8443/a/b;c?q=1&r=%202");

  const auto bare = url::parse("https://example.com/?#");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->query(), "");  // present but empty
  EXPECT_EQ(bare->search(), "");
  EXPECT_EQ(bare->hash(), "");
  EXPECT_EQ(bare->port(), std::nullopt);

  const auto opaque = url::parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque.ok());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_EQ(opaque->pathname(), "someone@example.com");
}

TEST(UrlParseTest, FailuresCarryShortReasons) {
  const auto mailto = url::parse("mailto:a@b");
  ASSERT_TRUE(mailto.ok());
  const struct {
    const char* input;
    const url::Url* base;
    const char* reason;
  } cases[] = {
      {"feed.xml", nullptr, "relative URL without a base"},
      {"x", &*mailto, "relative URL with a cannot-be-a-base base"},
      {"http://", nullptr, "empty host"},
      {"http://user@/", nullptr, "empty host"},
      {"http://h:99999/", nullptr, "invalid port number"},
      {"http://h:8x/", nullptr, "invalid port number"},
      {"http://a b/", nullptr, "invalid domain character"},
      {"sc://a b/", nullptr, "invalid domain character"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"http://xn--/", nullptr, "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = url::parse(c.input, c.base);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(error::error_message(parsed.error()), "URL 非法: "s + c.reason);
    // Callers tell the missing base apart by its reason, never by these words.
    EXPECT_EQ(parsed.error().is(error::Reason::NoBase), c.input == "feed.xml"s);
  }
}

// Rows where Node 20's URL (ada 2.9 with its own IDNA tables) is known to
// stray from browsers built on ICU, so they stay out of the oracle table.
TEST(UrlParseTest, RowsWhereNodeStrays) {
  const UrlCase cases[] = {
      // ".." at the end of a path leaves an empty last segment, special or not.
      {"sc://h/a/..", nullptr, "sc://h/", nullptr},
      {"sc:/a/../..", nullptr, "sc:/", nullptr},
      // Only a two-letter first segment ("C:") is a drive that ".." keeps.
      {"file:///u:p/..", nullptr, "file:///", nullptr},
      {"file:///C:/..", nullptr, "file:///C:/", nullptr},
      // A base with an opaque path resolves only fragments.
      {"x#y", "mailto:a@b", nullptr, nullptr},
      // An ACE label that decodes to ASCII only, and one mixing directions.
      {"http://xn--bcher-kva-/", nullptr, nullptr, nullptr},
      {"http://a\u05D0.com/", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(trace(c));
    const auto parsed = parse_case(c);
    ASSERT_EQ(parsed.ok(), c.href != nullptr);
    if (parsed.ok()) {
      EXPECT_EQ(parsed->href(), c.href);
    }
  }
}

TEST(UrlParseTest, JoinResolvesAgainstTheBase) {
  const auto page = url::parse("https://example.com/blog/");
  ASSERT_TRUE(page.ok());
  const auto root = url::join(*page, "/");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->href(), "https://example.com/");
  const auto feed = url::join(*page, "feed/");
  ASSERT_TRUE(feed.ok());
  EXPECT_EQ(feed->href(), "https://example.com/blog/feed/");
  EXPECT_FALSE(url::join(*page, "http://exa mple.com/").ok());
}

// join_href's shortcut must give what the parser gives, byte for byte, on
// every shape it takes and near misses it should leave alone.
TEST(UrlJoinHrefTest, ShortcutAgreesWithTheParser) {
  const char* const bases[] = {
      "https://news.example/posts/1.html",
      "http://user:pw@h.example:8080/a/b?q#f",
      "https://h.example",
      "ftp://files.example/dir/",
      "file:///home/x/",
      "mailto:a@b",
  };
  const std::string_view shapes[] = {
      // Taken by the shortcut.
      "/i.jpg",
      "/p/12?a=1&b=2",
      "img/a.jpg",
      "a",
      "/",
      "/x#frag",
      "x?y#z",
      "/a//b",
      "https://www.youtube.com/embed/abcdefghijk",
      "http://a.b-c.example/",
      "https://x/",
      "https://news.example/img/1-2x.jpg?w=1#t",
      "/a:b",
      "a/b:c",
      "/%41%zz",
      // Near misses the parser decides.
      "",
      " /x",
      "/x ",
      "//host/x",
      "/\\x",
      "\\x",
      "./a",
      "../a",
      "/a/./b",
      "/a/../b",
      "/a/.",
      "/a/%2e/b",
      "/a/%2E%2E/b",
      "/.well-known/x",
      "?q",
      "#f",
      "a:b",
      "javascript:x",
      "data:image/gif;base64,R0",
      "HTTPS://X/",
      "https://X/",
      "https://x",
      "https://x:443/",
      "https://x:81/",
      "https://u@x/",
      "https://1.2.3.4/",
      "https://a.0x1/",
      "https://a.1/",
      "https://xn--nxasmq6b.example/",
      "https://xn--a.example/",
      "https://a..b/",
      "https://.a/",
      "https://a./",
      "https://a_b/",
      "http://[::1]/",
      "/é",
      "/a b",
      "/a\tb",
      "/a'b",
      "/q?'",
      "/a\"b",
      "/a<b",
      "/a`b",
      "/a{b}",
      "/a^b",
      "/a|b",
      "/[x]",
      "https://x/a/../b",
      "https://x/%2e",
      "https:x",
      "http:/x",
      "https:///x",
  };
  for (const char* base_text : bases) {
    const url::Url base = url::parse(base_text).value();
    for (const std::string_view shape : shapes) {
      SCOPED_TRACE(std::string(base_text) + " + " + std::string(shape));
      const auto full = url::join(base, shape);
      const auto quick = url::join_href(base, shape);
      ASSERT_EQ(quick.ok(), full.ok());
      if (full.ok()) {
        EXPECT_EQ(*quick, full->href());
      }
    }
  }
  for (const std::string_view shape : shapes) {
    SCOPED_TRACE(shape);
    if (url::is_canonical_http_url(shape)) {
      const auto parsed = url::parse(shape);
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(parsed->href(), shape);
    }
    if (url::is_plain_reference(shape)) {
      EXPECT_FALSE(url::parse(shape).ok());
    }
  }
  // The shapes the sanitiser meets most take the shortcut.
  for (const std::string_view shape : {"/i.jpg", "/p/1?a=1&b=2", "img/a.jpg"})
    EXPECT_TRUE(url::is_plain_reference(shape)) << shape;
  EXPECT_TRUE(url::is_canonical_http_url("https://news.example/img/1.jpg"));

  // Random strings over the bytes the shortcut reasons about.
  std::mt19937 rng(11);
  constexpr std::string_view kAlphabet = "/./.%2eE?#:a\\x'-1@ hs:tp";
  const url::Url base = url::parse(bases[0]).value();
  for (int i = 0; i < 20000; ++i) {
    std::string input = i % 2 == 0 ? "https://" : "";
    const int length = static_cast<int>(rng() % 12);
    for (int k = 0; k < length; ++k) input += kAlphabet[rng() % kAlphabet.size()];
    const auto full = url::join(base, input);
    const auto quick = url::join_href(base, input);
    ASSERT_EQ(quick.ok(), full.ok()) << input;
    if (full.ok()) {
      ASSERT_EQ(*quick, full->href()) << input;
    }
  }
}

// Setter inputs: the URL, then the new query and fragment.
struct SetterCase {
  const char* href;
  const char* query;
  const char* fragment;
  const char* expected;
};

constexpr SetterCase kSetterCases[] = {
    {"https://example.com/a?old#x", "q=a b'\"<>", "frag ment`<>",
     "https://example.com/a?q=a%20b%27%22%3C%3E#frag%20ment%60%3C%3E"},
    {"sc://h/p", "'x' y#z", "a#b", "sc://h/p?'x'%20y%23z#a#b"},
    {"https://example.com/", "é=\t1", "é\n", "https://example.com/?%C3%A9=1#%C3%A9"},
};

TEST(UrlSetterTest, QueryAndFragmentAreEncodedAsParsed) {
  for (const auto& c : kSetterCases) {
    SCOPED_TRACE(c.href);
    auto u = url::parse(c.href);
    ASSERT_TRUE(u.ok());
    u->set_query(c.query);
    u->set_fragment(c.fragment);
    EXPECT_EQ(u->href(), c.expected);
  }
}

TEST(UrlSetterTest, RemovingQueryAndFragment) {
  auto u = url::parse("https://example.com/a?b#c");
  ASSERT_TRUE(u.ok());
  u->clear_fragment();
  EXPECT_EQ(u->href(), "https://example.com/a?b");
  u->set_query(std::nullopt);
  EXPECT_EQ(u->href(), "https://example.com/a");
  u->set_query("");
  EXPECT_EQ(u->href(), "https://example.com/a?");

  // An opaque path loses the spaces that only separated it from the query.
  auto opaque = url::parse("data:text/plain,a ?x");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->pathname(), "text/plain,a ");
  opaque->set_query(std::nullopt);
  EXPECT_EQ(opaque->href(), "data:text/plain,a");
}

TEST(PercentEncodeTest, SetsGrowFromPathToForm) {
  const std::string_view text = "a b/c?d@e$f&g+h'i~j!k(l)m*n-o_p.q%r#s^t`u{v}é";
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::C0Control),
            "a b/c?d@e$f&g+h'i~j!k(l)m*n-o_p.q%r#s^t`u{v}%C3%A9");
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::Path),
            "a%20b/c%3Fd@e$f&g+h'i~j!k(l)m*n-o_p.q%r%23s^t%60u%7Bv%7D%C3%A9");
  EXPECT_EQ(url::percent_encode(text, url::EncodeSet::Component),
            "a%20b%2Fc%3Fd%40e%24f%26g%2Bh'i~j!k(l)m*n-o_p.q%25r%23s%5Et%60u%7Bv%7D%C3%A9");
  EXPECT_EQ(
      url::percent_encode(text, url::EncodeSet::FormUrlencoded),
      "a%20b%2Fc%3Fd%40e%24f%26g%2Bh%27i%7Ej%21k%28l%29m*n-o_p.q%25r%23s%5Et%60u%7Bv%7D%C3%A9");
  EXPECT_EQ(url::percent_decode("%41%zz%4%e4%B8%ad+"), "A%zz%4\xe4\xb8\xad+");
}

struct FormCase {
  url::FormPairs pairs;
  const char* serialized;
};

const FormCase kFormCases[] = {
    {{{"u", "https://example.com/a b.png?x=1&y=2#f"}},
     "u=https%3A%2F%2Fexample.com%2Fa+b.png%3Fx%3D1%26y%3D2%23f"},
    {{{"a b", "c&d=é+~*!()'"}, {"", ""}, {"k", "-._"}},
     "a+b=c%26d%3D%C3%A9%2B%7E*%21%28%29%27&=&k=-._"},
    {{}, ""},
};

TEST(FormTest, SerializesAndParsesBack) {
  for (const auto& c : kFormCases) {
    SCOPED_TRACE(c.serialized);
    EXPECT_EQ(url::serialize_form(c.pairs), c.serialized);
    EXPECT_EQ(url::parse_form(c.serialized), c.pairs);
  }
}

TEST(FormTest, ParsingIsLenient) {
  const url::FormPairs expected = {
      {"a", "1 2"}, {"b", ""}, {"c", "x=y"}, {"%zz", "\xEF\xBF\xBD"}, {"u", "é"}};
  EXPECT_EQ(url::parse_form("&a=1+2&&b&c=x=y&%zz=%ff&u=%C3%A9&"), expected);
  EXPECT_EQ(url::form_value("u=first&u=second", "u"), "first");
  EXPECT_EQ(url::form_value("x=1", "u"), std::nullopt);
}

// --- The same tables through Node's URL and URLSearchParams ---------------------

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs = path;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Reads the tables from argv[1] and prints what Node makes of each row.
constexpr const char* kNodeScript = R"JS(
const fs = require("fs");
const t = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
const keys = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port",
              "pathname", "search", "hash"];
const urls = t.urls.map(c => {
  try {
    const u = new URL(c.input, c.base === null ? undefined : c.base);
    const o = {};
    for (const k of keys) o[k] = u[k];
    return o;
  } catch (e) {
    return null;
  }
});
const forms = t.forms.map(pairs => new URLSearchParams(pairs).toString());
const parsed = t.forms_back.map(text => [...new URLSearchParams(text)]);
const setters = t.setters.map(s => {
  const u = new URL(s.href);
  u.search = s.query;
  u.hash = s.fragment;
  return u.href;
});
process.stdout.write(JSON.stringify({urls, forms, parsed, setters}));
)JS";

// Runs `node -e script argument` with standard output sent to `out`; true on exit 0.
bool run_node(const std::string& node, const std::string& argument,
              const std::filesystem::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string dash_e = "-e";
  std::string script = kNodeScript;
  std::string arg = argument;
  std::string program = node;
  char* argv[] = {program.data(), dash_e.data(), script.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(UrlNodeOracleTest, EveryRowAgreesWithNode) {
  const auto node = find_program("node");
  if (!node) GTEST_SKIP() << "node is not on PATH";

  testing_support::TempDir dir;
  nlohmann::json tables;
  tables["urls"] = nlohmann::json::array();
  for (const auto& c : kCases) {
    tables["urls"].push_back(
        {{"input", std::string(c.input)}, {"base", c.base ? nlohmann::json(c.base) : nullptr}});
  }
  tables["forms"] = nlohmann::json::array();
  tables["forms_back"] = nlohmann::json::array();
  for (const auto& c : kFormCases) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [name, value] : c.pairs) pairs.push_back({name, value});
    tables["forms"].push_back(pairs);
    tables["forms_back"].push_back(c.serialized);
  }
  tables["forms_back"].push_back("&a=1+2&&b&c=x=y&%zz=%ff&u=%C3%A9&");
  tables["setters"] = nlohmann::json::array();
  for (const auto& c : kSetterCases) {
    tables["setters"].push_back({{"href", c.href}, {"query", c.query}, {"fragment", c.fragment}});
  }
  const auto tables_path = dir / "tables.json";
  const auto answers_path = dir / "answers.json";
  std::ofstream(tables_path) << tables.dump();

  ASSERT_TRUE(run_node(*node, tables_path.string(), answers_path));
  std::ifstream answers_file(answers_path);
  const auto answers = nlohmann::json::parse(answers_file, nullptr, false);
  ASSERT_FALSE(answers.is_discarded());

  ASSERT_EQ(answers["urls"].size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    const auto& theirs = answers["urls"][i];
    SCOPED_TRACE(trace(c));
    const auto ours = parse_case(c);
    ASSERT_EQ(theirs.is_null(), c.href == nullptr) << theirs.dump();
    ASSERT_EQ(ours.ok(), c.href != nullptr);
    if (!ours.ok()) continue;
    EXPECT_EQ(theirs["href"], c.href);
    if (c.origin != nullptr) {
      EXPECT_EQ(theirs["origin"], c.origin);
    }
    EXPECT_EQ(theirs["href"], ours->href());
    EXPECT_EQ(theirs["origin"], ours->origin());
    EXPECT_EQ(theirs["protocol"], ours->protocol());
    EXPECT_EQ(theirs["username"], ours->username());
    EXPECT_EQ(theirs["password"], ours->password());
    EXPECT_EQ(theirs["host"], ours->host());
    EXPECT_EQ(theirs["hostname"], ours->hostname());
    EXPECT_EQ(theirs["port"], ours->port() ? std::to_string(*ours->port()) : "");
    EXPECT_EQ(theirs["pathname"], ours->pathname());
    EXPECT_EQ(theirs["search"], ours->search());
    EXPECT_EQ(theirs["hash"], ours->hash());
  }

  for (std::size_t i = 0; i < std::size(kFormCases); ++i) {
    EXPECT_EQ(answers["forms"][i], kFormCases[i].serialized);
  }
  const auto& parsed = answers["parsed"];
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const std::string text = tables["forms_back"][i];
    SCOPED_TRACE(text);
    url::FormPairs theirs;
    for (const auto& pair : parsed[i]) theirs.emplace_back(pair[0], pair[1]);
    EXPECT_EQ(url::parse_form(text), theirs);
  }
  for (std::size_t i = 0; i < std::size(kSetterCases); ++i) {
    EXPECT_EQ(answers["setters"][i], kSetterCases[i].expected);
  }
}

}  // namespace

}  // namespace core_url_url_test
