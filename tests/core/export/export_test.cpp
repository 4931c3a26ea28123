/*
 * Pins the exact text an article export produces: which format names parse, how HTML, file names
 * and front matter are escaped, and how the finished Markdown and HTML documents are laid out. The
 * helper builds an article from a few fields, and tables of input and expected output are run
 * through the export functions in a loop. No database or file is touched, so a failure points at a
 * text rule and the tests need no particular order.
 */
#include "core/export/export.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error/error.h"

namespace core_export_export_test {

namespace {

using exporter::ExportFormat;

constexpr ExportFormat kMarkdown{ExportFormat::Kind::Markdown};
constexpr ExportFormat kHtml{ExportFormat::Kind::Html};

// The default id of 5 is what ends most expected file names below, as in "Hello-5.md". Author,
// link and content keep their defaults until a test sets them.
store::Article article(std::string feed_title, std::string title,
                       std::optional<std::int64_t> published_at, std::int64_t id = 5) {
  store::Article a;
  a.id = id;
  a.feed_title = std::move(feed_title);
  a.title = std::move(title);
  a.published_at = published_at;
  return a;
}

TEST(ExportFormatTest, AcceptsOnlyTheExactNames) {
  EXPECT_EQ(*ExportFormat::parse("md"), kMarkdown);
  EXPECT_EQ(*ExportFormat::parse("markdown"), kMarkdown);
  EXPECT_EQ(*ExportFormat::parse("html"), kHtml);
  EXPECT_EQ(kMarkdown.extension(), "md");
  EXPECT_EQ(kHtml.extension(), "html");
  for (const char* bad : {"MD", "Html", "", "htm", " md"}) {
    auto r = ExportFormat::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The message quotes the rejected input as given, so " md" keeps its leading space.
    EXPECT_EQ(error::error_message(r.error()),
              std::string("导出格式无效: ") + bad + "（支持 md/html）");
  }
}

TEST(ExportNamesTest, EscapeAndCleanComponents) {
  // A reference already in the input is escaped again: "&lt;" turns into "&amp;lt;". Text must
  // therefore pass through escape_html once only. The apostrophe is left alone.
  EXPECT_EQ(exporter::escape_html(R"(a&b<c>"d'&lt;)"), "a&amp;b&lt;c&gt;&quot;d'&amp;lt;");
  // Replacement is one underscore per character, not per byte: C2 85 is the single character
  // U+0085, so the third case ends in two underscores, not three.
  const struct {
    std::string in, out;
  } cases[] = {
      {"news/tech: today", "news_tech_ today"},
      {R"(a\b*c?d"e<f>g|h)", "a_b_c_d_e_f_g_h"},
      {"\x01x\x7f\xc2\x85", "_x__"},
      {"\xe3\x80\x80 标题\t", "标题_"},  // the tab is a control character before trimming
      {"..hidden. ", "..hidden."},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(exporter::safe_file_name(c.in), c.out) << c.in;
}

TEST(ExportNamesTest, ArticleFileNames) {
  const std::string eighty(80, 'a');
  std::string chinese70;
  for (int i = 0; i < 70; ++i) chinese70 += "字";
  std::string chinese60;
  for (int i = 0; i < 60; ++i) chinese60 += "字";
  // A title is cut at 60 characters rather than bytes: seventy three-byte characters leave sixty,
  // or 180 bytes. An empty title becomes "untitled", but a blank one leaves nothing between the
  // dashes. A feed title that is blank or ".." falls back to the folder "feed".
  const struct {
    store::Article a;
    ExportFormat format;
    std::string name;
  } cases[] = {
      {article("news/tech: today", "Hello", 1709214317), kMarkdown,
       "news_tech_ today/2024-02-29-Hello-5.md"},
      {article("   ", "t", 0), kHtml, "feed/1970-01-01-t-5.html"},
      {article("..", "t", -1), kMarkdown, "feed/1969-12-31-t-5.md"},
      {article("", "", std::nullopt, 9), kMarkdown, "feed/undated-untitled-9.md"},
      {article("F", "   ", 86400), kMarkdown, "F/1970-01-02--5.md"},
      {article("F", eighty, std::nullopt), kMarkdown,
       "F/undated-" + std::string(60, 'a') + "-5.md"},
      {article("F", chinese70, std::nullopt), kMarkdown, "F/undated-" + chinese60 + "-5.md"},
      {article(".F.", "a/b", 253402300799), kMarkdown, ".F./9999-12-31-a_b-5.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(exporter::article_file_name(c.a, c.format), c.name);
}

TEST(ExportDocumentTest, MarkdownAndHtmlLayout) {
  store::Article a = article("Feed \"F\"", "A \"quoted\" <title>", 1709214317);
  a.author = "Ann";
  a.link = "https://x.example/a?b=1&c=2";
  a.content_text = "Body line 1\nline 2";
  a.content_html = "<p>Hi</p>";
  EXPECT_EQ(exporter::render_document(a, kMarkdown),
            "---\n"
            "title: \"A \\\"quoted\\\" <title>\"\n"
            "author: \"Ann\"\n"
            "feed: \"Feed \\\"F\\\"\"\n"
            "date: 2024-02-29\n"
            "link: \"https://x.example/a?b=1&c=2\"\n"
            "---\n"
            "\n"
            "# A \"quoted\" <title>\n"
            "\n"
            "Body line 1\nline 2\n");
  const std::string html = exporter::render_document(a, kHtml);
  EXPECT_TRUE(html.starts_with(
      "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">\n"
      "<title>A &quot;quoted&quot; &lt;title&gt;</title>\n<style>body{max-width:68ch;"))
      << html;
  EXPECT_NE(html.find("</style></head><body>\n<h1>A &quot;quoted&quot; &lt;title&gt;</h1>\n"
                      "<p class=\"meta\">Feed &quot;F&quot; · Ann · 2024-02-29 · <a href=\""
                      "https://x.example/a?b=1&amp;c=2\">原文</a></p>\n<hr>\n"),
            std::string::npos)
      << html;
  EXPECT_TRUE(html.ends_with("<p>Hi</p>\n</body></html>\n")) << html;

  // A missing date leaves its separators standing in HTML. The script link loses its href there
  // even with a space before the scheme, while Markdown keeps it as quoted text.
  a.published_at.reset();
  a.link = " javascript:alert(1)";
  EXPECT_NE(exporter::render_document(a, kHtml).find("Ann ·  · <a>原文</a></p>"),
            std::string::npos);
  EXPECT_NE(exporter::render_document(a, kMarkdown).find("\ndate: \nlink: \" javascript"),
            std::string::npos);
}

TEST(ExportDocumentTest, FrontMatterQuotingEscapesWhatYamlCannotCarryRaw) {
  // Escapes name the code point, not its UTF-8 bytes, so C2 85 is written as \x85.
  const struct {
    std::string in, out;
  } cases[] = {
      {R"(a\b"c)", R"("a\\b\"c")"},
      {"line\r\nnext\ttab", R"("line\r\nnext\ttab")"},
      {"\x01\x1b\x7f\xc2\x85\xc2\x9f", R"("\x01\x1B\x7F\x85\x9F")"},
      {"\xe2\x80\xa8\xef\xbf\xbe", R"("\u2028\uFFFE")"},
      {"é中🙂", "\"é中🙂\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exporter::quote_front_matter(c.in), c.out) << c.in;
}

}  // namespace

}  // namespace core_export_export_test
