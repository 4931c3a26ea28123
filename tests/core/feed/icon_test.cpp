/*
 * Exercises icon lookup from the bytes up: recognising an image by its content, choosing a MIME
 * type, finding a link in HTML and building a data URL, then the whole path over HTTP. The first
 * four tests run tables of inputs and need no server. The IconFetchTest cases register replies on
 * a local server, start it, and then ask for one icon or for a site's icon. Their expected values
 * are built with data_url(), which the DataUrl test checks against literal strings.
 */
#include "core/feed/icon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/http.h"
#include "tests/support/http_server.h"

namespace core_feed_icon_test {

namespace {

using feed::icon::ImageKind;
using testing_support::LocalHttpServer;

// The length is passed because the bytes contain NULs. Built from the pointer alone, this string
// would stop after its eight signature bytes, and kIco, which begins with a NUL, would be empty.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
const std::string kIco("\0\0\1\0\1\0\x10\x10", 8);
constexpr const char* kHtml404 = "<!DOCTYPE html><html><body><h1>Not Found</h1></body></html>";

// Rows with an explicit length need their bytes past a NUL; the plain literals stop at the first
// one, so the JPEG row tests four bytes and each GIF row seven. The WebP and WAVE rows share the
// RIFF header and differ only from byte offset 8, so RIFF alone is not enough. An SVG may start
// with a byte order mark, XML declaration, comment and doctype, but svg has to be the first
// element, which is why HTML containing one is refused.
TEST(SniffImage, KnowsEachIconFormatByItsLeadingBytes) {
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<ImageKind> expected;
  } rows[] = {
      {"png", kPng, ImageKind::Png},
      {"ico", kIco, ImageKind::Ico},
      {"gif87a", "GIF87a\x01\x00", ImageKind::Gif},
      {"gif89a", "GIF89a\x01\x00", ImageKind::Gif},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF", ImageKind::Jpeg},
      {"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), ImageKind::Webp},
      {"bare svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ImageKind::Svg},
      {"svg with prolog",
       "\xEF\xBB\xBF\n<?xml version=\"1.0\"?>\n<!-- made by hand -->\n"
       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x\" [<!ENTITY a \"b\">]>\n<svg>",
       ImageKind::Svg},
      {"html soft 404", kHtml404, std::nullopt},
      {"html naming svg", "<html><svg></svg></html>", std::nullopt},
      {"wave in riff", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), std::nullopt},
      {"cursor", std::string("\0\0\2\0\1\0", 6), std::nullopt},
      {"unclosed comment", "<!-- <svg>", std::nullopt},
      {"svg-like element", "<svgx>", std::nullopt},
      {"short png", "\x89PNG", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(feed::icon::sniff_image(row.bytes), row.expected);
  }
}

TEST(DataUrl, IsStandardPaddedBase64) {
  EXPECT_EQ(feed::icon::data_url("image/png", ""), "data:image/png;base64,");
  EXPECT_EQ(feed::icon::data_url("image/gif", "a"), "data:image/gif;base64,YQ==");
  EXPECT_EQ(feed::icon::data_url("image/gif", "ab"), "data:image/gif;base64,YWI=");
  // The three bytes split into the six-bit values 62, 63, 62, 63, which the standard alphabet
  // writes as +/+/ where the URL-safe one would use - and _.
  EXPECT_EQ(feed::icon::data_url("image/x-icon", "\xFB\xFF\xBF"), "data:image/x-icon;base64,+/+/");
  // No line breaks however long the body.
  const std::string long_url = feed::icon::data_url("image/png", std::string(3000, 'x'));
  // 3000 bytes make 1000 groups of three, each written as four characters, so 4000 follow the
  // prefix without padding.
  EXPECT_EQ(long_url.size(), std::string("data:image/png;base64,").size() + 4000);
  EXPECT_EQ(long_url.find('\n'), std::string::npos);
}

TEST(MimeFromExtension, LooksAtTheLastExtensionInAnyCase) {
  // image/png is the fallback, both for no extension and for an unlisted one such as .bmp. In
  // /dir.svg/file the dot belongs to a directory, so the fallback applies there too.
  const std::pair<const char*, const char*> rows[] = {
      {"/favicon.ICO", "image/x-icon"}, {"/logo", "image/png"},
      {"/a.jpeg", "image/jpeg"},        {"/b.JPG", "image/jpeg"},
      {"/icon.svg", "image/svg+xml"},   {"/x.tar.gif", "image/gif"},
      {"/i.webp", "image/webp"},        {"/weird.bmp", "image/png"},
      {"/dir.svg/file", "image/png"},
  };
  for (const auto& [path, mime] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(feed::icon::mime_from_extension(path), mime);
  }
}

TEST(FindIconLink, FirstSvgElseFirstUsableIconLink) {
  // An .svg href beats links before it; otherwise the first usable link wins. The rel value
  // decides what counts as an icon: apple-touch variants do, while mask-icon does not, even with
  // an .svg href. Hrefs are trimmed, and a missing, blank or data: href is passed over, so that
  // row goes on to /real.png.
  struct Row {
    const char* name;
    std::string html;
    std::optional<std::string> expected;
  } rows[] = {
      {"svg wins over an earlier link",
       R"(<link rel="shortcut icon" href="/a.png"><link rel="icon" href="/b.svg">)", "/b.svg"},
      {"first usable otherwise",
       R"(<link rel="shortcut icon" href=" /a.png "><link rel="icon" href="/c.ico">)", "/a.png"},
      {"svg test ignores case, href keeps it", R"(<link rel=ICON href="/Logo.SVG">)", "/Logo.SVG"},
      {"mask-icon is no icon", R"(<link rel="mask-icon" href="/m.svg">)", std::nullopt},
      {"apple touch variants",
       R"(<link rel="mask-icon" href="/m.svg"><link rel="apple-touch-icon-precomposed" href="t">)",
       "t"},
      {"data and empty hrefs skipped",
       R"(<link rel="icon" href="data:image/png;base64,AAAA"><link rel="icon" href="  ">
          <link rel="icon"><link rel="icon" href="/real.png">)",
       "/real.png"},
      {"capital tags are not looked at", R"(<LINK REL="icon" HREF="/a.png">)", std::nullopt},
      {"no link", "<html><body><img src=/favicon.ico></body></html>", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(feed::icon::find_icon_link(row.html), row.expected);
  }
}

class IconFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the client is built, so that requests go straight to the local server.
    http::set_proxy_url(std::nullopt);
    auto client = feed::fetch::new_shared_client();
    // A fatal failure in SetUp keeps the test body from running, so client_ holds a value whenever
    // a test dereferences it.
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
  }

  // Serves `body` at `path`; an empty `type` sends no Content-Type.
  void serve(const std::string& path, std::string body, std::string type = {}, int status = 200) {
    // Captures copies, since the handler runs after serve() has returned and its arguments are
    // gone.
    server_.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // Assigned directly because set_content() would also set a Content-Type, and some tests need
      // a reply without one.
      res.body = body;
      if (!type.empty()) res.set_header("Content-Type", type);
    });
  }

  url::Url at(const std::string& path) { return url::parse(server_.url(path)).value(); }

  std::optional<std::string> fetch_icon(const std::string& path) {
    return feed::icon::fetch_icon(*client_, at(path));
  }
  std::optional<std::string> site_icon(const std::string& path) {
    return feed::icon::site_icon(*client_, at(path));
  }

  LocalHttpServer server_;
  std::optional<feed::fetch::SharedHttpClient> client_;
};

TEST_F(IconFetchTest, MimeTypeFromImageContentTypeElseRequestedExtension) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  serve("/typed", kPng, "image/png; charset=binary");
  // The expected result is image/gif: this capitalised type is not taken as an image type, so the
  // extension decides.
  serve("/capital.gif", kPng, "Image/PNG");
  serve("/favicon.ICO", kIco);
  serve("/logo", kPng, "text/html");
  serve("/a.jpeg", "\xFF\xD8\xFF\xE0");
  serve("/icon.svg", svg, "text/plain");
  server_.server().Get("/moved.png", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/favicon.ICO");
  });
  server_.start();

  const std::pair<const char*, std::string> rows[] = {
      {"/typed", feed::icon::data_url("image/png", kPng)},
      {"/capital.gif", feed::icon::data_url("image/gif", kPng)},
      {"/favicon.ICO", feed::icon::data_url("image/x-icon", kIco)},
      {"/logo", feed::icon::data_url("image/png", kPng)},
      {"/a.jpeg", feed::icon::data_url("image/jpeg", "\xFF\xD8\xFF\xE0")},
      {"/icon.svg", feed::icon::data_url("image/svg+xml", svg)},
      {"/moved.png", feed::icon::data_url("image/png", kIco)},  // requested URL's extension
  };
  for (const auto& [path, expected] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fetch_icon(path), expected);
  }
}

TEST_F(IconFetchTest, NoIconForBadSizesStatusesOrNonImageBytes) {
  std::string largest = kPng;
  // Padding keeps the PNG signature in front and brings the body to exactly the limit, which is
  // accepted; one byte more is refused.
  largest.resize(feed::icon::kMaxIconBytes, 'x');
  serve("/largest.png", largest);
  serve("/too-large.png", largest + "x");
  serve("/empty.png", "");
  // The bytes and the type are those of a good icon, so only the 404 status can rule it out.
  serve("/missing.png", kPng, "image/png", 404);
  serve("/not-modified.png", "", "", 304);
  serve("/soft-404.ico", kHtml404, "text/html");
  serve("/claims-image.png", kHtml404, "image/png");
  server_.start();

  ASSERT_TRUE(fetch_icon("/largest.png").has_value());
  for (const char* path : {"/too-large.png", "/empty.png", "/missing.png", "/not-modified.png",
                           "/soft-404.ico", "/claims-image.png"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fetch_icon(path), std::nullopt);
  }
}

TEST_F(IconFetchTest, SiteIconPrefersTheLinkedIconThenTheFavicon) {
  serve("/linked/", R"(<html><head><link rel="icon" href="icon.png"></head></html>)", "text/html");
  serve("/linked/icon.png", kPng, "image/png");
  serve("/broken-link/", R"(<link rel="icon" href="/nothing-here.png">)", "text/html");
  serve("/soft-link/", R"(<link rel="icon" href="/soft.png">)", "text/html");
  serve("/soft.png", kHtml404, "text/html");
  // A link that cannot be joined to the page address ends the search with no icon, and the favicon
  // is not tried. The other failing links fall back to the favicon, whether they give a 404, HTML
  // bytes or a file: address, for which no request is expected.
  serve("/unjoinable/", R"(<link rel="icon" href="http://">)", "text/html");
  serve("/file-link/", R"(<link rel="icon" href="file:///etc/hostname">)", "text/html");
  serve("/plain/", "<html><body>no icon</body></html>", "text/html");
  serve("/favicon.ico", kIco);
  server_.start();

  struct Row {
    const char* page;
    std::optional<std::string> icon;
    std::vector<std::string> requests;
  } rows[] = {
      {"/linked/", feed::icon::data_url("image/png", kPng), {"/linked/", "/linked/icon.png"}},
      {"/broken-link/",
       feed::icon::data_url("image/x-icon", kIco),
       {"/broken-link/", "/nothing-here.png", "/favicon.ico"}},
      {"/soft-link/",
       feed::icon::data_url("image/x-icon", kIco),
       {"/soft-link/", "/soft.png", "/favicon.ico"}},
      {"/unjoinable/", std::nullopt, {"/unjoinable/"}},
      {"/file-link/", feed::icon::data_url("image/x-icon", kIco), {"/file-link/", "/favicon.ico"}},
      {"/plain/", feed::icon::data_url("image/x-icon", kIco), {"/plain/", "/favicon.ico"}},
      {"/no-page/", feed::icon::data_url("image/x-icon", kIco), {"/no-page/", "/favicon.ico"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    // Requests made for earlier rows would otherwise show up in this row's list.
    server_.clear_hits();
    EXPECT_EQ(site_icon(row.page), row.icon);
    std::vector<std::string> requests;
    for (const auto& hit : server_.wait_for_hits(row.requests.size())) {
      requests.push_back(hit.path);
    }
    // Comparing paths in order shows that the linked icon is tried before the favicon, and that
    // /linked/ succeeds without asking for the favicon.
    EXPECT_EQ(requests, row.requests);
  }
}

TEST_F(IconFetchTest, SoftNotFoundFaviconGivesNoIcon) {
  serve("/", "<html><body>home</body></html>", "text/html");
  serve("/favicon.ico", kHtml404, "text/html");
  server_.start();
  EXPECT_EQ(site_icon("/"), std::nullopt);
  // Two hits, the page and the favicon, show that the favicon was fetched and then refused for its
  // HTML bytes.
  EXPECT_EQ(server_.wait_for_hits(2).size(), 2u);
}

}  // namespace

}  // namespace core_feed_icon_test
