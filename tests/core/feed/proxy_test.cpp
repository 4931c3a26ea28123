/*
 * Checks how media addresses become addresses of a local proxy, first one address at a time and
 * then inside whole HTML fragments. Expected values come from one helper that puts the proxy's
 * default base before an address that is already encoded, so each expectation spells out the
 * encoding itself. The fragment cases run through a table and compare the full output, which also
 * pins quoting, letter case and untouched markup.
 */
#include "core/feed/proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace core_feed_proxy_test {

namespace {

using feed::proxy::rewrite_media_urls;

// Encodes nothing itself: the caller passes the value as it must appear after `u=`.
std::string proxied(const std::string& encoded) { return "http://viruvi.localhost/?u=" + encoded; }

TEST(ProxyUrlTest, EncodesAsFormData) {
  // Form encoding turns the space into `+`, and `é` into its two UTF-8 bytes, `%C3%A9`.
  EXPECT_EQ(feed::proxy::proxy_url("https://i.example/a b/é.png"),
            proxied("https%3A%2F%2Fi.example%2Fa+b%2F%C3%A9.png"));
  // The address arrives as written in HTML, so `&amp;` is decoded first: the result holds `%26b`,
  // not `%26amp%3Bb`.
  EXPECT_EQ(feed::proxy::proxy_url("https://i.example/?a=1&amp;b=2"),
            proxied("https%3A%2F%2Fi.example%2F%3Fa%3D1%26b%3D2"));
  EXPECT_EQ(feed::proxy::proxy_url(""), "");
  // The `data:` prefix is matched in lower case; `DATA:x` on the next line is encoded like an
  // ordinary address.
  EXPECT_EQ(feed::proxy::proxy_url("data:image/png;base64,AA"), "data:image/png;base64,AA");
  EXPECT_EQ(feed::proxy::proxy_url("DATA:x"), proxied("DATA%3Ax"));
  // An address that already points at the proxy is returned as it is, so rewriting twice does not
  // nest it.
  EXPECT_EQ(feed::proxy::proxy_url(proxied("x")), proxied("x"));
  EXPECT_EQ(feed::proxy::proxy_url("https://a/x.png", "http://127.0.0.1:5"),
            "http://127.0.0.1:5/?u=https%3A%2F%2Fa%2Fx.png");
  // Leading spaces go, and the `2x` descriptor stays outside the encoded address.
  EXPECT_EQ(feed::proxy::rewrite_srcset_candidate("  a.png 2x"), proxied("a.png") + " 2x");
  EXPECT_EQ(feed::proxy::rewrite_srcset_candidate(""), "");
}

TEST(RewriteMediaUrlsTest, RewritesMediaAddressesOnly) {
  const std::string a = proxied("https%3A%2F%2Fi.example%2Fa.jpg");
  const std::string b = proxied("https%3A%2F%2Fi.example%2Fb.jpg");
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // A rewritten tag is written out anew, with a lower-case name and double quotes, and candidates
  // are joined by a comma and a space. Text with nothing to rewrite comes back unchanged, even
  // `</P>`.
  const Case cases[] = {
      {"img src", R"(<img src="https://i.example/a.jpg">)", "<img src=\"" + a + "\">"},
      {"capitals, single quotes", R"(<IMG SRC='https://i.example/a.jpg'>)",
       "<img src=\"" + a + "\">"},
      {"video poster and src, audio, source",
       R"(<video poster="https://i.example/a.jpg" src="https://i.example/b.jpg"></video><audio src="https://i.example/a.jpg"></audio><picture><source srcset="https://i.example/a.jpg"></picture>)",
       "<video poster=\"" + a + "\" src=\"" + b + "\"></video><audio src=\"" + a +
           "\"></audio><picture><source srcset=\"" + a + "\"></picture>"},
      {"srcset candidates",
       R"(<img srcset="https://i.example/a.jpg 1x,https://i.example/b.jpg 2x">)",
       "<img srcset=\"" + a + " 1x, " + b + " 2x\">"},
      {"srcset bare candidate", R"(<img srcset="https://i.example/a.jpg">)",
       "<img srcset=\"" + a + "\">"},
      {"comma inside a CDN path", R"(<img srcset="https://c.example/w_1,h_2/x.jpg 2x">)",
       "<img srcset=\"" + proxied("https%3A%2F%2Fc.example%2Fw_1%2Ch_2%2Fx.jpg") + " 2x\">"},
      {"others left alone",
       R"(<img data-src="https://i.example/a.jpg" src=""><iframe src="https://i.example/a.jpg"></iframe><a href="https://i.example/a.jpg">l</a><video><track src="t.vtt"></video>)",
       R"(<img data-src="https://i.example/a.jpg" src=""><iframe src="https://i.example/a.jpg"></iframe><a href="https://i.example/a.jpg">l</a><video><track src="t.vtt"></video>)"},
      {"src inside another value stays text",
       R"(<img alt="x src='y' onerror='alert(1)'" src="https://i.example/a.jpg">)",
       "<img alt=\"x src=&#39;y&#39; onerror=&#39;alert(1)&#39;\" src=\"" + a + "\">"},
      {"no media tags", "<p>x &amp; y</P>", "<p>x &amp; y</P>"},
      {"no markup", "a & b", "a & b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_media_urls(c.input), c.expected);
  }
}

}  // namespace

}  // namespace core_feed_proxy_test
