/*
 * Checks what the feed HTML sanitizer lets through and in what form. Small tables pin the text
 * helpers (media tag rewriting, srcset splitting, noscript unwrapping) and the whole result of
 * sanitize_html. Generated markup is then sanitised, parsed again and judged by policy_violation,
 * and sanitised once more to see that nothing changes. Later tests hold two routes against each
 * other: sanitize_html_in_stream may decline by returning nullopt, and where it answers, its text
 * must equal that of sanitize_html_with_tree. The generators draw from a std::mt19937 passed by
 * reference, so the order of draws decides the inputs.
 */
#include "core/feed/sanitize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/feed/parse.h"
#include "core/feed/proxy.h"
#include "core/feed/youtube.h"
#include "core/html/dom.h"
#include "tests/support/html_shapes.h"
#include "tests/support/paths.h"

namespace core_feed_sanitize_test {

namespace {

using feed::sanitize::sanitize_html;

constexpr const char* kBase = "https://news.example/posts/42.html";

// The texts are std::string rather than const char* because some tables build them by
// concatenation, for instance around a value of kMaxAttributeBytes letters.
struct Row {
  const char* name;
  std::string input;
  std::string expected;
};

// Takes the value without testing the result, so kBase has to stay an address that url::parse
// accepts.
url::Url base_url() { return url::parse(kBase).value(); }

// The rewrite works on the text of a single tag and does not apply the allow-list: data-src and
// data-srcset are still there in the expected tags, while the sanitize_html tests below expect
// them gone.
TEST(RewriteMediaTagTest, PromotesHintsAndPlays) {
  const url::Url base = base_url();
  struct TagRow {
    const char* name;
    const char* tag;
    const char* tag_name;
    // When false the rewrite receives a null base, and a srcset is then trimmed but its addresses
    // stay relative.
    bool with_base;
    const char* expected;
  };
  // A promoted src is copied as written even when a base is given ("/i/a.jpg" in the first row),
  // whereas a srcset is resolved here. The single-quoted src='/v/clip.mp4' stays an image at this
  // step, and the row with the name "IMG" expects the same treatment as "img".
  const TagRow rows[] = {
      {"data src replaced by lazy", R"~(<img src="data:image/gif;base64,R0" data-src="/i/a.jpg">)~",
       "img", true,
       R"~(<img src="/i/a.jpg" data-src="/i/a.jpg" loading="lazy" decoding="async">)~"},
      {"self-closing with only data-original", R"~(<img data-original="b.png" />)~", "img", false,
       R"~(<img data-original="b.png" src="b.png" loading="lazy" decoding="async">)~"},
      {"real src kept", R"~(<img src="real.jpg" data-src="lazy.jpg">)~", "IMG", false,
       R"~(<img src="real.jpg" data-src="lazy.jpg" loading="lazy" decoding="async">)~"},
      {"srcset resolved", R"~(<img srcset=" a.jpg 1x, b.jpg 2x ">)~", "img", true,
       R"~(<img srcset="https://news.example/posts/a.jpg 1x, https://news.example/posts/b.jpg 2x" loading="lazy" decoding="async">)~"},
      {"srcset without base only trimmed", R"~(<img srcset=" a.jpg 1x ">)~", "img", false,
       R"~(<img srcset="a.jpg 1x" loading="lazy" decoding="async">)~"},
      {"data-srcset beside srcset left", R"~(<img data-srcset="x.jpg" srcset="y.jpg">)~", "img",
       false, R"~(<img data-srcset="x.jpg" srcset="y.jpg" loading="lazy" decoding="async">)~"},
      {"only data-srcset gains srcset", R"~(<img data-srcset="x.jpg 2x">)~", "img", true,
       R"~(<img data-srcset="x.jpg 2x" srcset="https://news.example/posts/x.jpg 2x" loading="lazy" decoding="async">)~"},
      {"comma inside a CDN path survives", R"~(<img srcset="/c/w_100,h_50/p.jpg 1x">)~", "img",
       true,
       R"~(<img srcset="https://news.example/c/w_100,h_50/p.jpg 1x" loading="lazy" decoding="async">)~"},
      {"video file in capitals", R"~(<img src="/v/Clip.MP4?t=3" alt="x">)~", "img", false,
       R"~(<video controls playsinline preload="metadata" src="/v/Clip.MP4?t=3"></video>)~"},
      {"single-quoted video src stays an image", R"~(<img src='/v/clip.mp4'>)~", "img", false,
       R"~(<img src='/v/clip.mp4' loading="lazy" decoding="async">)~"},
      {"existing loading kept", R"~(<img src="a.jpg" loading="eager">)~", "img", false,
       R"~(<img src="a.jpg" loading="eager" decoding="async">)~"},
      {"muted autoplay untouched", R"~(<video autoplay muted src="v.mp4">)~", "video", false,
       R"~(<video autoplay muted src="v.mp4">)~"},
      {"autoplay alone loses it", R"~(<video autoplay="autoplay" src="v.mp4">)~", "video", false,
       R"~(<video src="v.mp4" controls>)~"},
      {"plain video gains controls", R"~(<video src="v.mp4">)~", "video", false,
       R"~(<video src="v.mp4" controls>)~"},
      {"video with controls unchanged", R"~(<video controls src="v.mp4">)~", "video", false,
       R"~(<video controls src="v.mp4">)~"},
      {"source gains src, no hints", R"~(<source data-src="a.webm" type="video/webm">)~", "source",
       false, R"~(<source data-src="a.webm" type="video/webm" src="a.webm">)~"},
  };
  for (const TagRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        feed::sanitize::rewrite_media_tag(row.tag, row.tag_name, row.with_base ? &base : nullptr),
        row.expected);
  }
}

// A comma ends a candidate after a descriptor or at the end of an address, but not in the middle
// of an address. Splitting at each comma would break image URLs that carry options such as
// "w_100,h_50" in their path.
TEST(ResolveSrcsetTest, SplitsAsBrowsersDo) {
  const url::Url base = base_url();
  // Without a base the list is returned as written: the missing space after the comma is not
  // added.
  EXPECT_EQ(feed::sanitize::resolve_srcset("a.jpg 1x,b.jpg 2x", nullptr), "a.jpg 1x,b.jpg 2x");
  // With a base the list is written anew, joined by a comma and a space, and the trailing comma
  // yields no empty candidate.
  EXPECT_EQ(feed::sanitize::resolve_srcset("a.jpg 1x, b.jpg 2x,", &base),
            "https://news.example/posts/a.jpg 1x, https://news.example/posts/b.jpg 2x");
  // The first candidate has no descriptor, so the comma stuck to "a.jpg" has to be taken off the
  // address before it is resolved.
  EXPECT_EQ(feed::sanitize::resolve_srcset("a.jpg, b.jpg 640w", &base),
            "https://news.example/posts/a.jpg, https://news.example/posts/b.jpg 640w");
  // The comma after "f_auto" is followed by more of the address, not by a space, so the whole URL
  // remains one candidate.
  EXPECT_EQ(feed::sanitize::resolve_srcset("https://cdn.example/f_auto,q_80/x.jpg 2x", &base),
            "https://cdn.example/f_auto,q_80/x.jpg 2x");
}

// Runs the complete pipeline, so the expected text shows the helpers and the allow-list together:
// hints are promoted, addresses resolved, attributes filtered and the text escaped again.
TEST(SanitizeHtmlTest, EdgeCases) {
  // Values are judged after references are decoded: "jAvA&#x09;script:" holds a tab that URL
  // parsing removes, which leaves a javascript address, and the forged id decodes to text with
  // quotes in it. A refused address costs the attribute but not the element, so the link stays as
  // a bare <a>. Elements off the list vanish with their content (script, style, a foreign iframe)
  // or give way to their content (font, svg, math).
  const Row rows[] = {
      {"empty", "", ""},
      {"plain text is only escaped", "a & b", "a &amp; b"},
      {"image inside noscript", R"~(<noscript><img src="https://i.example/a.jpg"></noscript>)~",
       R"~(<img src="https://i.example/a.jpg" loading="lazy" decoding="async">)~"},
      {"lazy image resolved", R"~(<img src="data:image/gif;base64,R0" data-src="/i/a.jpg">)~",
       R"~(<img src="https://news.example/i/a.jpg" loading="lazy" decoding="async">)~"},
      {"link marked and resolved", R"~(<a href="../p/1" rel="me" onclick="x()">l</a>)~",
       R"~(<a href="https://news.example/p/1" rel="noopener noreferrer nofollow">l</a>)~"},
      {"javascript link dropped", R"~(<a href="jAvA&#x09;script:alert(1)">x</a>)~", "<a>x</a>"},
      {"youtube link survives",
       R"~(<iframe src="//www.youtube.com/embed/abcdefghijk" width="5"></iframe>)~",
       R"~(<p><a href="https://www.youtube.com/watch?v=abcdefghijk" data-tl-youtube="abcdefghijk" rel="noopener noreferrer nofollow">YouTube 视频</a></p>)~"},
      {"forged youtube id dropped",
       R"~(<a href="/x" data-tl-youtube="x&quot; onload=&quot;y">v</a>)~",
       R"~(<a href="https://news.example/x" rel="noopener noreferrer nofollow">v</a>)~"},
      {"other iframe removed", R"~(<iframe src="https://evil.example/"></iframe>ok)~", "ok"},
      {"script and style gone, font kept as text",
       "<script>alert(1)</script><style>p{}</style><font color=red>t</font>", "t"},
      {"unquoted src wins over added one", R"~(<img src=a.jpg data-src="b.jpg">)~",
       R"~(<img src="https://news.example/posts/a.jpg" loading="lazy" decoding="async">)~"},
      {"unquoted video file becomes a player", R"~(<img src=/v/a.webm>)~",
       R"~(<video controls="" playsinline="" preload="metadata" src="https://news.example/v/a.webm"></video>)~"},
      {"muted autoplay video kept",
       R"~(<video autoplay muted src="v.mp4" class="c"><track src="t.vtt" kind="captions"></video>)~",
       R"~(<video autoplay="" muted="" src="https://news.example/posts/v.mp4"><track src="https://news.example/posts/t.vtt" kind="captions"></video>)~"},
      {"svg and math unwrapped",
       R"~(<svg><a href="javascript:x"><text>s</text></a></svg><math><mi>m</mi></math>)~", "sm"},
      {"comments removed", "a<!-- <img src=x onerror=y> -->b", "ab"},
      {"srcset keeps only web candidates",
       R"~(<img srcset="javascript:alert(1) 1x, a.jpg 2x, data:text/html,x 3x"><source srcset='JAVASCRIPT:x'>)~",
       R"~(<img srcset="https://news.example/posts/a.jpg 2x" loading="lazy" decoding="async"><source>)~"},
      {"unquoted hostile srcset dropped", R"~(<img srcset=javascript:alert(1) src=/a.jpg>)~",
       R"~(<img src="https://news.example/a.jpg" loading="lazy" decoding="async">)~"},
      {"unquoted srcset written as a quoted one would be", R"~(<img srcset=http:t>)~",
       R"~(<img srcset="http://t/" loading="lazy" decoding="async">)~"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sanitize_html(row.input, kBase), row.expected);
  }
  // A base that does not parse is no error: the address stays relative, and the link still gets
  // its rel value.
  EXPECT_EQ(sanitize_html(R"~(<a href="/x">y</a>)~", "not a url"),
            R"~(<a href="/x" rel="noopener noreferrer nofollow">y</a>)~");
}

// The text passes read tags as the tree builder does: a ">" in a quoted
// value does not end a tag, and comments, raw text and a tag cut off by the
// end of the input hold none (the patterns they once used cut tags there).
TEST(UnwrapNoscriptTest, ReadsTagsWhereTheTreeBuilderDoes) {
  // A row whose expected text equals its input says that there is nothing to unwrap. In the
  // double-escaped script, the first </script> only closes the inner <script> opened after "<!--",
  // so the <noscript> behind it is still script text and must stay.
  const Row rows[] = {
      {"'>' in a quoted value", R"~(<noscript title="a>b">x</noscript>)~", "x"},
      {"in a comment", "a<!-- <noscript> -->x", "a<!-- <noscript> -->x"},
      {"in a script", R"~(<script>"</noscript>"</script>)~", R"~(<script>"</noscript>"</script>)~"},
      {"in a double-escaped script", "<script><!--<script></script><noscript></script>",
       "<script><!--<script></script><noscript></script>"},
      {"in a textarea, capitals", "<TEXTAREA><NOSCRIPT></TEXTAREA>",
       "<TEXTAREA><NOSCRIPT></TEXTAREA>"},
      {"cut off by the end", R"~(<p><noscript title="a>b)~", R"~(<p><noscript title="a>b)~"},
      {"a longer name", "<noscript-x>y</noscript-x>", "<noscript-x>y</noscript-x>"},
      {"capitals", "<NOSCRIPT><img src=a></NoScript >", "<img src=a>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The result is nullopt when the markup holds no noscript tag to remove.
    const std::optional<std::string> out = feed::sanitize::unwrap_noscript(row.input);
    // Falling back to the input lets one expected column serve both outcomes; the next check then
    // tells them apart.
    EXPECT_EQ(out.value_or(row.input), row.expected);
    EXPECT_EQ(out.has_value(), row.expected != row.input);  // no copy when nothing changes
  }
}

// The comment row shows why tag positions matter: the comment ends at the first "-->", so " b
// -->c" is text and its ">" is escaped. Taking the <img inside the comment for a tag would mean
// adding attributes between that "--" and ">", and the comment would then run on to the second
// "-->".
TEST(SanitizeHtmlTest, MediaTagsAreReadWhereTheTreeBuilderDoes) {
  const Row rows[] = {
      {"'>' in a quoted value", R"~(<img alt="a>b" data-src="/x.jpg">)~",
       R"~(<img alt="a&gt;b" src="https://news.example/x.jpg" loading="lazy" decoding="async">)~"},
      {"in a comment", R"~(a<!-- <img data-src="x" --> b -->c)~", "a b --&gt;c"},
      {"in a textarea, capitals", R"~(<TEXTAREA><img data-src="x"></TEXTAREA>)~",
       R"~(&lt;img data-src="x"&gt;)~"},
      {"in a title", R"~(<title><video autoplay></title>)~", "&lt;video autoplay&gt;"},
      {"cut off by the end", R"~(<p>a</p><img data-src="b>c)~", "<p>a</p>"},
      {"capitals", R"~(<IMG DATA-SRC="/x.jpg">)~",
       R"~(<img src="https://news.example/x.jpg" loading="lazy" decoding="async">)~"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sanitize_html(row.input, kBase), row.expected);
    // The tree route is called directly as well, so the row holds for it even when sanitize_html
    // got its answer from the stream.
    EXPECT_EQ(feed::sanitize::sanitize_html_with_tree(row.input, kBase), row.expected);
  }
}

// --- The policy, restated independently for the property check -------------

const std::unordered_set<std::string> kElements = {
    "a",        "abbr",       "acronym",    "area",    "article", "aside",   "b",       "bdi",
    "bdo",      "blockquote", "br",         "caption", "center",  "cite",    "code",    "col",
    "colgroup", "data",       "dd",         "del",     "details", "dfn",     "div",     "dl",
    "dt",       "em",         "figcaption", "figure",  "footer",  "h1",      "h2",      "h3",
    "h4",       "h5",         "h6",         "header",  "hgroup",  "hr",      "i",       "img",
    "ins",      "kbd",        "li",         "map",     "mark",    "nav",     "ol",      "p",
    "pre",      "q",          "rp",         "rt",      "rtc",     "ruby",    "s",       "samp",
    "small",    "span",       "strike",     "strong",  "sub",     "summary", "sup",     "table",
    "tbody",    "td",         "th",         "thead",   "time",    "tr",      "tt",      "u",
    "ul",       "var",        "wbr",        "video",   "audio",   "source",  "picture", "track"};

// Elements without an entry in the table, such as p or div, may carry nothing but lang and title.
// Names are compared exactly, in the lower case that the HTML parser gives them.
bool attribute_allowed(const std::string& element, const std::string& name) {
  // Static, so that the table is built on the first call and not again for each attribute of the
  // many outputs that are checked.
  static const std::unordered_map<std::string, std::unordered_set<std::string>> kAttributes = {
      {"a", {"href", "hreflang", "target", "data-tl-youtube", "rel"}},
      {"bdo", {"dir"}},
      {"blockquote", {"cite"}},
      {"q", {"cite"}},
      {"col", {"align", "char", "charoff", "span"}},
      {"colgroup", {"align", "char", "charoff", "span"}},
      {"del", {"cite", "datetime"}},
      {"ins", {"cite", "datetime"}},
      {"hr", {"align", "size", "width"}},
      {"ol", {"start"}},
      {"img", {"align", "alt", "height", "src", "width", "srcset", "sizes", "loading", "decoding"}},
      {"table", {"align", "char", "charoff", "summary"}},
      {"tbody", {"align", "char", "charoff"}},
      {"thead", {"align", "char", "charoff"}},
      {"tr", {"align", "char", "charoff"}},
      {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
      {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
      {"video",
       {"src", "controls", "poster", "preload", "loop", "muted", "autoplay", "playsinline", "width",
        "height"}},
      {"audio", {"src", "controls", "preload", "loop"}},
      {"source", {"src", "srcset", "type", "media", "sizes"}},
      {"track", {"src", "kind", "label", "srclang"}}};
  // These two are accepted on whatever element carries them, so they are settled before the lookup
  // by element.
  if (name == "lang" || name == "title") return true;
  auto it = kAttributes.find(element);
  return it != kAttributes.end() && it->second.contains(name);
}

// Empty when `html` holds only what the policy allows, else what broke it.
std::string policy_violation(const std::string& html) {
  // The output is parsed again and judged by the nodes that come out, not by its text, so markup
  // hidden in a value counts once a parser would see it as an element. The parameter named html
  // does not get in the way of the namespace, because lookup before "::" ignores variables.
  html::dom::Document doc = html::dom::parse_fragment(html);
  // The walk stops at the first breach and returns a short description of it, which then appears
  // in the failure message of the caller's comparison with "".
  for (const html::dom::Node& node : html::dom::descendants(doc.root())) {
    if (node.type() == html::dom::NodeType::Comment) return "comment";
    // What is left besides elements, such as text, has no name or attributes to judge.
    if (!node.is_element()) continue;
    // The namespace is tested as well as the name: an <a> inside an svg has a permitted name but
    // is still a foreign element, and should have been unwrapped.
    if (node.ns() != html::dom::Namespace::Html || !kElements.contains(node.name())) {
      return "element " + node.name();
    }
    for (const html::dom::Attribute& a : node.attributes()) {
      // The name is judged first, so the value checks below deal with attributes that may stand on
      // this element.
      if (!attribute_allowed(node.name(), a.name)) return node.name() + "@" + a.name;
      // The value has to match exactly. A link with no rel at all is not reported here; the tables
      // above pin that rel is added.
      if (a.name == "rel" && a.value != "noopener noreferrer nofollow") return "rel " + a.value;
      // The id has to satisfy the same test the feed code uses for YouTube ids, so the generator's
      // "abc" or the quoted text of the forged row must not survive.
      if (a.name == "data-tl-youtube" && !feed::youtube::is_youtube_id(a.value)) return "yt id";
      if (a.name == "srcset") {
        // One bad candidate fails the whole list. An address that does not parse by itself, which
        // includes a relative one, counts as a breach too.
        for (const auto& candidate : feed::sanitize::split_srcset(a.value)) {
          auto parsed = url::parse(candidate.address);
          if (!parsed.ok() || (parsed->scheme() != "http" && parsed->scheme() != "https"))
            return "srcset " + a.value;
        }
      }
      // Looser than the srcset check: the address must be absolute, but schemes besides the three
      // refused below, such as mailto, are accepted.
      if (a.name == "href" || a.name == "src" || a.name == "cite" || a.name == "poster") {
        auto parsed = url::parse(a.value);
        if (!parsed.ok()) return "unresolved " + a.value;  // a base is always given below
        const std::string& s = parsed->scheme();
        if (s == "javascript" || s == "data" || s == "vbscript") return "scheme " + a.value;
      }
    }
  }
  return {};
}

// Random tag soup from a fixed seed: allowed and forbidden tags, event
// handlers, hostile URLs, foreign content, unclosed and stray tags.
std::string tag_soup(std::mt19937& rng) {
  // Several names change how the parser reads what follows. script, style, xmp, textarea and title
  // take tags as text, plaintext does so to the end of the input, and svg or math switch to
  // foreign content, which names like foreignObject, desc, annotation-xml and mi can lead back out
  // of.
  static const char* const kTags[] = {"a",         "img",
                                      "video",     "audio",
                                      "source",    "picture",
                                      "iframe",    "script",
                                      "style",     "svg",
                                      "math",      "noscript",
                                      "table",     "tr",
                                      "td",        "tfoot",
                                      "p",         "div",
                                      "form",      "select",
                                      "option",    "textarea",
                                      "template",  "object",
                                      "font",      "li",
                                      "ul",        "mi",
                                      "mglyph",    "title",
                                      "xmp",       "foreignObject",
                                      "desc",      "annotation-xml",
                                      "plaintext", "button",
                                      "b",         "pre",
                                      "embed"};
  // Each entry starts with a space so that it can be added straight after a tag name or another
  // attribute. Some hide markup in values (alt="</p><img>"), some hide a scheme behind a blank and
  // a reference (" jav&#x61;script:x"), and src=x.mp4 can turn an image into a player.
  static const char* const kAttrs[] = {" src=\"javascript:window.__ran=1\"",
                                       " onerror=\"window.__ran=1\"",
                                       " href='data:text/html,x'",
                                       " href=\" jav&#x61;script:x\"",
                                       " src=x.mp4",
                                       " data-src=\"/l.jpg\"",
                                       " srcset=\"a.jpg 1x, b,c.jpg 2x\"",
                                       " srcset='javascript:x 1x, /b.jpg 2x'",
                                       " srcset=data:text/html,y",
                                       " style=\"x:expression(1)\"",
                                       " title=\"a src='y' onerror='z'\"",
                                       " poster=\"vbscript:x\"",
                                       " data-tl-youtube=\"abc\"",
                                       " autoplay",
                                       " muted",
                                       " rel=opener",
                                       " alt=\"</p><img>\"",
                                       " srcdoc=\"<script>1</script>\"",
                                       " encoding=\"text/html\"",
                                       " loading=lazy",
                                       " href=/rel"};
  // Halves of comments and CDATA sections, lone brackets and lone quotes: combined with unclosed
  // tags they shift where a comment, a value or a tag ends.
  static const char* const kTexts[] = {"x",    " ",   "&amp;", "&lt;img src=x onerror=y&gt;",
                                       "<!--", "-->", "]]>",   "<![CDATA[",
                                       "<",    ">",   "\"",    "'"};
  std::string out;
  // Between 1 and 40 parts. The raw generator output is reduced with % because the standard fixes
  // the values of std::mt19937, while the results of its distributions differ between libraries; a
  // seed thus names the same inputs everywhere.
  const int parts = 1 + static_cast<int>(rng() % 40);
  for (int i = 0; i < parts; ++i) {
    // Drawn before the kind of part is known, so a text part uses up a draw too. Moving this line
    // into the cases would change the inputs that follow from a given seed.
    const std::string tag = kTags[rng() % std::size(kTags)];
    // Half of the parts are start tags, a quarter end tags and a quarter text.
    switch (rng() % 4) {
      case 0:
      case 1: {
        out += "<" + tag;
        const int attrs = static_cast<int>(rng() % 4);
        // Attributes are drawn independently, so a tag can carry the same name twice; the HTML
        // parser keeps the first.
        for (int j = 0; j < attrs; ++j) out += kAttrs[rng() % std::size(kAttrs)];
        // One start tag in eight gets no ">", so the next part is read as more of its name or
        // attributes. Of the closed ones, one in five ends in "/>".
        if (rng() % 8 != 0) out += rng() % 5 == 0 ? "/>" : ">";
        break;
      }
      case 2:
        out += "</" + tag + ">";
        break;
      default:
        out += kTexts[rng() % std::size(kTexts)];
    }
  }
  return out;
}

// Two properties that hold whatever the input: the output contains nothing outside the policy, and
// sanitising it again leaves it unchanged.
TEST(SanitizeHtmlTest, OutputIsStableAndWithinPolicy) {
  // Hand-picked shapes that could read differently the second time: attribute text that looks like
  // other attributes, links nested through an object, and style text inside svg or math, which
  // turns into elements if it is parsed as HTML or the other way round.
  std::vector<std::string> inputs = {
      R"~(<img alt="x src='y' onerror='alert(1)'" src="a">)~",
      R"~(<table><tfoot><tr><td>a</td></tr></tfoot></table>)~",
      R"~(<a href="/1"><object><a href="/2">in</a></object></a>)~",
      R"~(<svg><style><img src=x onerror=alert(1)></style></svg>)~",
      R"~(<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>)~",
      R"~(<iframe src="https://www.youtube.com/embed/abcdefghijk"><iframe src="x"></iframe>)~",
      R"~(<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>)~",
      R"~(<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>)~",
      R"~(<img src='/v/a.mp4'><img srcset=a.jpg>)~",
      "<p>unclosed <b>bold <i>it",
      // Values the tag rewrite could read as attributes on a second pass.
      R"~(<video title="a autoplay b" src="v.mp4"></video><img alt=" data-src='x.jpg'" src=a.jpg>)~",
      R"~(<img src="a.jpg" title=" src=&quot;b.mp4&quot;"><img srcset=" a.jpg ">)~",
  };
  // The 1500 generated inputs follow the fixed ones and depend on nothing but this seed, so a
  // failing input comes back on the next run.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 1500; ++i) inputs.push_back(tag_soup(rng));
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const std::string once = sanitize_html(input, kBase);
    EXPECT_EQ(policy_violation(once), "");
    // Guards the text rewrite above all: a title holding src="b.mp4" must not turn the image into
    // a player once its references have been decoded and written again.
    EXPECT_EQ(sanitize_html(once, kBase), once);
  }
}

// 20,000 elements are opened and none closed, which would exhaust the stack in code that recurses
// once per level.
TEST(SanitizeHtmlTest, DeepNestingDoesNotOverflow) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div><span>";
  deep += "x";
  const std::string out = sanitize_html(deep, std::nullopt);
  // The only text sits at the innermost level, so a depth limit may drop elements but has to keep
  // what they contain.
  EXPECT_NE(out.find('x'), std::string::npos);
  EXPECT_EQ(policy_violation(out), "");
}

// A feed article can carry the shapes that make the tree builder work out
// of proportion to their size: the sanitised text stays within a small
// multiple of the input, sanitises to itself, keeps every letter of text,
// and the stream, where it answers, agrees with the tree.
TEST(SanitizeHtmlTest, HostileShapesStayLinear) {
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  std::string formatting = "<p>";
  // The classes differ because the parser keeps at most three identical formatting elements for
  // reopening. With 500 distinct ones, each of the 4,000 paragraphs below would reopen them all,
  // which makes 2,000,000 elements.
  for (int i = 0; i < 500; ++i) formatting += "<b class=c" + std::to_string(i) + ">";
  formatting += "</p>" + repeat("<p>Z", 4'000);
  std::string attributes = "<a href=/a";
  // The names title0, title1 and so on are all different, so none is dropped as a duplicate.
  // Comparing each new name with those before it would take about 200 million comparisons. None of
  // them is the permitted name "title".
  for (int i = 0; i < 20'000; ++i) attributes += " title" + std::to_string(i) + "=t";
  attributes += ">Z</a>";
  // substr(10) skips the ten characters of "<a href=/a" so that the image tags get the attribute
  // run alone. The cut after 40,000 characters may fall inside an attribute, which does no harm
  // since the ">" that follows ends the tag.
  const struct {
    const char* name;
    std::string input;
  } rows[] = {
      {"reopened formatting", formatting},
      {"many attributes", attributes},
      {"many attributes on images",
       repeat("<img src=/i.png" + attributes.substr(10, 40'000) + ">Z", 4)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    const std::string out = sanitize_html(row.input, kBase);
    // Ten seconds is far more than work in proportion to the input needs; the bound is there to
    // catch growth out of proportion, not a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The first input is 22,897 bytes, so its output may reach 981,416. Reopening everything would
    // write 2,000,000 pairs of <b></b>, about 14 million bytes. The fixed 64 KiB leaves room for
    // small inputs.
    EXPECT_LE(out.size(), 40 * row.input.size() + 64 * 1024);
    // The capital Z occurs in these inputs as text and in no tag or attribute, so equal counts
    // mean that no text was lost or doubled.
    EXPECT_EQ(std::count(out.begin(), out.end(), 'Z'),
              std::count(row.input.begin(), row.input.end(), 'Z'));
    EXPECT_EQ(sanitize_html(out, kBase), out);
    if (const auto stream = feed::sanitize::sanitize_html_in_stream(row.input, kBase)) {
      EXPECT_EQ(*stream, feed::sanitize::sanitize_html_with_tree(row.input, kBase));
    }
  }
}

// Article-like markup that mostly builds in source order, so that the single
// pass takes it: nested blocks, lists, links, media, references, comments,
// raw text, custom elements and line breaks of every kind.
std::string article_markup(std::mt19937& rng, int depth = 0, bool phrasing = false) {
  // section is the one name here that the policy does not list, so it has to be unwrapped while
  // its content stays.
  static const char* const kBlocks[] = {"p",          "div",     "ul",      "li",  "h2",
                                        "blockquote", "pre",     "figure",  "ol",  "figcaption",
                                        "section",    "details", "summary", "nav", "aside"};
  // x-card, font, o:p and label are not on the allow-list either, and they mix custom and prefixed
  // names with permitted ones.
  static const char* const kInlines[] = {"a",    "b",      "em",   "span", "x-card", "font",
                                         "code", "strong", "q",    "i",    "video",  "picture",
                                         "sub",  "o:p",    "mark", "abbr", "label"};
  // Complete pieces that need no end tag from the caller. They bring in the special handling of
  // media: lazy sources, an image that is really a video, noscript in two spellings, and iframes
  // with and without a player.
  static const char* const kLeaves[] = {
      "<img src=\"a.jpg\" alt=\"A &amp; B\">",
      "<br>",
      "<hr/>",
      "<img data-src=/l.png src=''>",
      "<img src=\"/v.mp4?x=1&amp;y=2\">",
      "<source srcset=\"s.jpg 1x, t.jpg 2x\" type=image/jpeg>",
      "<script>if (a<b) x()</script>",
      "<style>p{color:red}</style>",
      "<!-- note -->",
      "<iframe src=\"https://evil.example/\">in &amp; frame</iframe>",
      "<wbr>",
      "<noscript><img src=\"n.jpg\"></noscript>",
      "<NOSCRIPT class=x>y</noscript >",
      "<iframe width=1 src=\"https://www.youtube.com/embed/abcdefghijk\"></iframe>",
      "<img src=javascript:alert(1) onerror=x()>",
      "<track src=t.vtt kind=captions>"};
  // Texts whose output form differs from their input form: "\r\n" and "\r" become line feeds in
  // the parser, references are decoded and escaped again, "x &b=2 y" has an ampersand that starts
  // no reference, and "1 < 2" has a bracket that starts no tag.
  static const char* const kTexts[] = {"text",
                                       " ",
                                       "\n",
                                       "\r\n",
                                       "a &amp; b",
                                       "&lt;tag&gt;",
                                       "&copy; 2024",
                                       "x &b=2 y",
                                       "&nbsp;",
                                       "caf\u00e9",
                                       "&#233;&#x4E2D;",
                                       "1 < 2",
                                       "\u00a0",
                                       "&quot;q&quot;",
                                       "&hellip;",
                                       "\r",
                                       "x"};
  // Picked in one text draw out of thirty. A stray </p> makes an empty paragraph of its own, and
  // an unclosed table changes where the content after it ends up.
  static const char* const kRareTexts[] = {"&unknownref;", "&amp", "<table>", "</p>"};
  // Includes cases where parsers easily differ: in href="&copy=1" the reference has no semicolon
  // and is followed by "=", so it stays literal; of title=a title=b the first counts; and
  // data-x="<b>" puts a tag inside a value.
  static const char* const kAttrs[] = {" href=\"/p?a=1&amp;b=2\"",
                                       " href='https://x.example/'",
                                       " href=javascript:x",
                                       " title=\"t &quot;q&quot;\"",
                                       " class=c",
                                       " id=i",
                                       " onclick=\"x()\"",
                                       " lang=en",
                                       " src=\"v.webm\"",
                                       " autoplay",
                                       " muted",
                                       " controls",
                                       " poster=/p.jpg",
                                       " style=\"x\"",
                                       " srcset=\"a.jpg 1x, javascript:x 2x\"",
                                       " href=\"&copy=1\"",
                                       " HREF=\"/up\"",
                                       " title=a title=b",
                                       " data-x=\"<b>\"",
                                       " dir=rtl",
                                       " cite=\"../c\""};
  std::string out;
  // Up to 12 parts at the top and up to 5 further down. Together with the depth test below this
  // keeps the recursion and the size of an input bounded.
  const int parts = 1 + static_cast<int>(rng() % (depth == 0 ? 12 : 5));
  for (int i = 0; i < parts; ++i) {
    const unsigned pick = rng() % 10;
    // Four picks in ten make an element. From depth 6 on those picks fall through to the next
    // branch, so leaves then take six in ten and the recursion ends.
    if (pick < 4 && depth < 6) {
      // Blocks hold blocks and phrasing, p and headings phrasing only; a
      // stray block inside phrasing now and then sends the markup to the tree.
      const bool block = !phrasing ? rng() % 2 == 0 : rng() % 50 == 0;
      const std::string tag =
          block ? kBlocks[rng() % std::size(kBlocks)] : kInlines[rng() % std::size(kInlines)];
      out += "<" + tag;
      // The count is drawn once, when the loop starts, and gives 0 to 2 attributes.
      for (unsigned j = rng() % 3; j > 0; --j) out += kAttrs[rng() % std::size(kAttrs)];
      // Once set, the flag is passed down to all levels below, so a block inside a paragraph stays
      // rare even several inline elements deep.
      const bool inner_phrasing = phrasing || !block || tag == "p" || tag == "h2" || tag == "pre";
      out += ">" + article_markup(rng, depth + 1, inner_phrasing);
      // One element in forty is left open, which makes the parser close it by its own rules.
      if (rng() % 40 != 0) out += "</" + tag + ">";
    } else if (pick < 6) {
      out += kLeaves[rng() % std::size(kLeaves)];
    } else if (rng() % 30 != 0) {
      out += kTexts[rng() % std::size(kTexts)];
    } else {
      out += kRareTexts[rng() % std::size(kRareTexts)];
    }
  }
  return out;
}

// Binary mode keeps "\r\n" in the fixtures as it is on every platform, since line endings are part
// of what is tested. A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The single pass over the tokens and the allow-list on the tree give the
// same text wherever the single pass answers.
// A value past the bound is dropped on both paths, its element and the
// rest kept; one at the bound stays; and the output sanitises to itself.
TEST(SanitizeHtmlTest, AttributeValuesPastTheBoundAreDropped) {
  // Taken from the sanitizer itself, so the rows move along if the bound changes.
  constexpr std::size_t kMax = feed::sanitize::kMaxAttributeBytes;
  const std::string at_bound(kMax, 'a');
  const std::string past(kMax + 1, 'a');
  // The source text is five bytes longer than the bound, but "&amp;" decodes to a single one, so
  // the value is kMax + 1 bytes long.
  const std::string escaped_past = std::string(kMax, 'a') + "&amp;";
  const Row rows[] = {
      {"title past the bound", "<p title=\"" + past + "\" lang=\"en\">Z</p>",
       "<p lang=\"en\">Z</p>"},
      {"title at the bound", "<p title=\"" + at_bound + "\">Z</p>",
       "<p title=\"" + at_bound + "\">Z</p>"},
      {"references counted decoded", "<p title=\"" + escaped_past + "\">Z</p>", "<p>Z</p>"},
      {"alt on an image", "<img alt=\"" + past + "\" src=\"/i.png\">",
       R"~(<img src="https://news.example/i.png" loading="lazy" decoding="async">)~"},
      {"address longer once resolved", "<a href=\"" + std::string(kMax - 4, 'a') + "\">Z</a>",
       "<a>Z</a>"},
      {"unquoted on a misnested tag", "<b><i title=" + past + ">Z</b></i>", "<b><i>Z</i></b>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = sanitize_html(row.input, kBase);
    EXPECT_EQ(out, row.expected);
    // sanitize_html may have used the stream, so the tree is asked separately; both have to apply
    // the bound in the same way.
    EXPECT_EQ(feed::sanitize::sanitize_html_with_tree(row.input, kBase), out);
    EXPECT_EQ(sanitize_html(out, kBase), out);
  }
}

TEST(SanitizeHtmlTest, StreamAgreesWithTree) {
  std::vector<std::string> inputs = {
      "",
      "plain",
      "<p>a<p>b",
      "<ul><li>a<li>b</ul>",
      "<pre>\nx</pre>",
      "<pre>\n\nx</pre>",
      "<pre><b>\nx</b></pre>",
      "<pre><!--c-->\nx</pre>",
      "<p>a</p>\r\n<p>b</p>",
      "<a href=\"/x\"><img src=\"y.png\"></a>",
      "<h1>a<h2>b</h2>",
      "<div><p>x</div>",
      "<img src=\"a.mp4\"><img src=a.MOV#t>",
      "<video autoplay src=\"v.mp4\">c</video>",
      "<p>&amp;&lt;&gt;&quot;&nbsp;&copy;&copy2&ampx</p>",
      "<a href=\"?a=1&copy=2\">x</a>",
      "<x-a><o:p>t</o:p></x-a>",
      "<script>a</script >b",
      "<style>a</STYLE>b",
      "<iframe>&lt;b&gt;</iframe>",
      "<p title='&#x27;'>t</p>",
      "<li><p>a</li>",
      "<p>a<iframe src=\"https://x/\"><iframe>b",
      "<style>a",
      "<b>x<script>",
      "<b>x</scrip",
      "<img src=\"a.jpg\" SRCSET=\"b.jpg 2x\" LOADING=eager>",
      "<img \u017frcset=\"a.jpg\">",
      "a\x13"
      "b\xC2\x85"
      "c",
      // The text passes read tags as "<name\b[^>]*>" anywhere in the text.
      "a&am<noscript>p;b",
      "<<noscript>img src=x>",
      "<pre><noscript>\nx</pre>",
      "<p title=\"<img data-src=x>\">t</p>",
      "<img-x data-src=a>",
      "<!-- <img data-src=\"-\" -->",
      "<img title=\"a>b\" data-src=c>",
      "<script>'<img data-src=x>'</script>",
      "<noscript title=\"a>b\">c</noscript>",
      "<p><\u017Fource data-src=a>",
      "<iframe src=\"//www.youtube.com/embed/abcdefghijk\"/>",
      "<p>a<iframe src=\"https://youtube.com/embed/abcdefghijk?t=1\">x</iframe >b",
      "<iframe src=\"https://youtube.com/embed/abcdefghijk\"><img src=a></iframe>",
      "<iframe src=\"https://youtube.com/embed/abcdefghijk\">x</iframe/>",
      "<iframe src=\"//www.youtube.com/embed/abcdefghijk\"/>a <b>b</b>",
      "<iframe src=\"https://youtube.com/embed/abcdefghijk\">x</iframe class=y>z</iframe>",
      "<p title=\"<iframe src='https://youtube.com/embed/abcdefghijk'></iframe>\">t</p>",
      "<script><!--<script></script><img data-src=x></script><img data-src=y>",
      "<!-- <img data-src=\"x\" --> b -->c",
      "<img alt=\"a>b\" data-src=\"/x.jpg\">",
  };
  const std::filesystem::path fixtures = testing_support::fixtures_dir();
  // The order of a directory walk is unspecified, so which fixture falls on an even index, and
  // with it gets a base or the proxy, can differ between machines.
  for (const auto& entry : std::filesystem::directory_iterator(fixtures / "fulltext")) {
    if (entry.path().extension() == ".html") inputs.push_back(read_file(entry.path()));
  }
  for (const auto& entry : std::filesystem::directory_iterator(fixtures / "feeds")) {
    auto parsed =
        feed::parse::parse_feed(read_file(entry.path()), std::nullopt, "https://feed.example/rss");
    // Fixtures that are not valid feeds are passed over, as what counts here is the article
    // markup.
    if (!parsed.ok()) continue;
    for (const auto& article : parsed->articles) inputs.push_back(article.content_html);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) inputs.push_back(tag_soup(rng));
  // These have to stay the last inputs added: the loop below recognises them by being among the
  // final 8000.
  for (int i = 0; i < 8000; ++i) inputs.push_back(article_markup(rng));

  std::size_t streamed = 0;
  // Counts the generated articles that the stream answered. More than 1,600 of the 8,000 are
  // required at the end; otherwise a stream that declined everything would pass.
  std::size_t articles_streamed = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The index also selects the options: even inputs get a base and every third one the proxy, so
    // over six inputs in a row all four combinations occur.
    const std::string& input = inputs[i];
    const std::optional<std::string_view> base =
        i % 2 == 0 ? std::optional<std::string_view>(kBase) : std::nullopt;
    // Every third input also goes through the image proxy in the same pass.
    const std::optional<std::string_view> proxy =
        i % 3 == 0 ? std::optional<std::string_view>(feed::proxy::kDefaultOrigin) : std::nullopt;
    const std::optional<std::string> stream =
        feed::sanitize::sanitize_html_in_stream(input, base, proxy);
    // Declining is allowed for a single input; only the total is checked.
    if (!stream) continue;
    ++streamed;
    // True for the last 8000 positions: with 12,000 inputs it starts at index 4,000. Adding on the
    // left avoids the unsigned wrap-around that inputs.size() - 8000 would give for a shorter
    // list.
    if (i + 8000 >= inputs.size()) ++articles_streamed;
    const std::string tree = feed::sanitize::sanitize_html_with_tree(input, base, proxy);
    ASSERT_EQ(*stream, tree) << "input: " << input;
    // Proxied addresses go through the pass again here and have to come out as they went in, so an
    // address that already points to the proxy must not be wrapped a second time.
    if (proxy) {
      ASSERT_EQ(feed::sanitize::sanitize_html(*stream, base, proxy), *stream) << "input: " << input;
    }
  }
  // The comparison means something only when the pass takes most articles.
  EXPECT_GT(articles_streamed, 8000u / 5) << streamed << " of " << inputs.size() << " streamed";
}

// Image and source tags that the stream takes without writing them out and
// reading them back give what the tag rewrite and the tree give, and so do
// the near misses on either side of that shortcut.
TEST(SanitizeHtmlTest, MediaTagShortcutAgreesWithTree) {
  const std::string shapes[] = {
      "<img>",
      "<img/>",
      "<img />",
      "<img/ >",
      "<img alt>",
      "<img alt/>",
      "<img alt />",
      "<img alt=a>",
      "<img alt=a/>",
      "<img alt=>",
      "<img alt=/>",
      "<img alt=a\">",
      "<img alt=a\"/>",
      "<img alt=\"a\"/>",
      "<img alt='a' / >",
      "<img alt=\"\">",
      "<img src=\"\" alt=''>",
      "<img src=\"/a\" x>",
      "<IMG SRC=\"/A.JPG\" ALT=\"B\">",
      "<img src=\"/v.MP4\">",
      "<img src=\"/v.mp4?x\" alt=\"a\">",
      "<img src=\"/a\" loading=eager>",
      "<img title=\"Loading\" src=\"/a\">",
      "<img alt=\"decoding\">",
      "<img alt=\"data-x\">",
      "<img src=\"/a\" alt=\"a\" src=\"/b\">",
      "<img src=\"/a\"alt=\"b\">",
      "<img src=\"/a\" data-src=\"/b\">",
      "<img alt=\"\xC3\xA9\" src=\"/a\">",
      "<img src=\"/a\" srcset=\"/b 2x\">",
      "<img src=\"https://X/a\">",
      "<img src=\"/./a\">",
      "<img src=\"/a b\">",
      "<source src=\"/a.webm\">",
      "<source srcset=\"/a 2x\">",
      "<source data-src=\"/a\">",
      "<SOURCE SRC=\"/a\" TYPE=\"video/mp4\">",
      "<img src=\"/a\" alt=\"a\"><img src=\"/b\"/><p>t</p>",
  };
  for (const std::string& shape : shapes) {
    // Once alone and once between text in a div, so that the tag is also met with an element open
    // and with output on both sides.
    for (const std::string& input : {shape, "<div>x" + shape + "y</div>"}) {
      for (const bool with_base : {true, false}) {
        SCOPED_TRACE(input + (with_base ? " with base" : ""));
        const std::optional<std::string_view> base =
            with_base ? std::optional<std::string_view>(kBase) : std::nullopt;
        const std::optional<std::string> stream =
            feed::sanitize::sanitize_html_in_stream(input, base);
        // Unlike the general comparison, declining is a failure here: these tags are all expected
        // to stream, with and without a base.
        ASSERT_TRUE(stream.has_value());
        EXPECT_EQ(*stream, feed::sanitize::sanitize_html_with_tree(input, base));
      }
    }
  }
}

// The stream asks for a player only where an iframe's address may name
// YouTube; hosts written with references, escapes, other case or a tab
// still turn into links, and other iframes go.
TEST(SanitizeHtmlTest, PlayersAreFoundHoweverTheHostIsWritten) {
  // Each spelling leads to the same host by another step: "&#116;" is a "t" once references are
  // decoded, "%79" is a "y" once the host is percent-decoded, tabs and line feeds are removed by
  // URL parsing, and the bytes EF BD 99 are a fullwidth "y" that host processing maps to the plain
  // letter.
  const struct {
    const char* iframe;
    bool player;
  } rows[] = {
      {"<iframe src=\"https://www.youtube.com/embed/abcdefghijk\"></iframe>", true},
      {"<iframe src=\"https://www.you&#116;ube.com/embed/abcdefghijk\"></iframe>", true},
      {"<iframe src=\"https://www.%79outube.com/embed/abcdefghijk\"></iframe>", true},
      {"<iframe src=\"https://WWW.YOUTUBE.COM/embed/abcdefghijk\"></iframe>", true},
      {"<iframe src=\"https://www.you\ttube.com/embed/abcdefghijk\"></iframe>", true},
      {"<iframe src=\"https://www.you\ntube.com/embed/abcdefghijk\"></iframe>", true},
      {"<iframe src=\"https://www.\xEF\xBD\x99outube.com/embed/abcdefghijk\"></iframe>", true},
      {"<iframe src=\"https://x/\"></iframe>", false},
      {"<iframe src=\"https://vimeo.com/embed/abcdefghijk\"></iframe>", false},
  };
  for (const auto& row : rows) {
    // The paragraphs on both sides show whether the text around the iframe is kept on both routes.
    const std::string input = std::string("<p>a</p>") + row.iframe + "<p>b</p>";
    SCOPED_TRACE(input);
    const std::string tree = feed::sanitize::sanitize_html_with_tree(input, kBase);
    // The data-tl-youtube attribute marks a link made from a player. The expectation is checked on
    // the tree's output, and the stream is then compared with that.
    EXPECT_EQ(tree.find("data-tl-youtube") != std::string::npos, row.player) << tree;
    const std::optional<std::string> stream = feed::sanitize::sanitize_html_in_stream(input, kBase);
    if (stream) {
      EXPECT_EQ(*stream, tree);
    }
  }
}

// A tag cut off by the end of the input is dropped by the tree builder, so
// runs of "<tag<tag…" and cut-off attributes end the stream instead of
// sending the markup to the tree.
TEST(SanitizeHtmlTest, TagsCutOffByTheEndStream) {
  // 7,000 bytes without a single ">". To the tokenizer this is one unfinished tag, as "<" inside a
  // tag name is just another character. Looking for the end of the tag again from each "<" would
  // read about 3.5 million bytes.
  const std::string iframes = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "<iframe";
    return s;
  }();
  // In <p title="x>y the bracket lies inside an open quote and does not end the tag, so the
  // paragraph is cut off as well and nothing of it remains.
  const std::string cases[] = {
      "<p>a<b",
      "<p>a<img src=\"x",
      "<p>a</b",
      "<p title=\"x>y",
      "x<iframe src=a",
      "<p>a<img src=x data-src=\"y.jpg\"",
      "<table><tr><td>x<td",
      "<p<b<p<b",
      iframes,
      "<noscript><img src=\"n.jpg\"></noscript><p>a<img",
      "<ul><li>a<li",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    const std::optional<std::string> stream = feed::sanitize::sanitize_html_in_stream(input, kBase);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(*stream, feed::sanitize::sanitize_html_with_tree(input, kBase));
  }
  // Cut-off text that is not a tag stays text.
  for (const std::string input : {"a<", "a</", "a<!", "<p>a<!--b"}) {
    SCOPED_TRACE(input);
    const std::optional<std::string> stream = feed::sanitize::sanitize_html_in_stream(input, kBase);
    // No answer is demanded for these endings; if the stream gives one, it has to match the tree.
    if (stream) {
      EXPECT_EQ(*stream, feed::sanitize::sanitize_html_with_tree(input, kBase));
    }
  }
}

// Markup deeper than the tree path's depth limit streams once cut as the
// limiter cuts it.
TEST(SanitizeHtmlTest, DeepMarkupStreamsAfterTheDepthLimit) {
  // The close string has to name the end tags in reverse order of the open string. The text and
  // the <b> in the middle show what becomes of content below the cut.
  const auto nested = [](const std::string& open, const std::string& close, int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "x<b>y</b>";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The depth is counted per unit, not per element: 400 times <div><span> is 800 levels, and 300
  // nested tables come to 1,200 because the parser adds a tbody to each. In the rows with an empty
  // close string each unit ends its own table, so the real depth does not grow.
  const std::string cases[] = {
      nested("<div>", "</div>", 600),
      nested("<div><span>", "</span></div>", 400),
      nested("<blockquote><p>", "</p></blockquote>", 300),
      nested("<table><tr><td>", "</td></tr></table>", 300),
      nested("<ul><li>", "</li></ul>", 700) + "<p>after",
      nested("<div><font>", "</font></div>", 300),
      // Tables closed from their cells, captions and column groups closed by
      // what follows: the depth limiter's estimate keeps their parts open.
      nested("<table><tr><td>x</table>", "", 300),
      nested("<table><caption>c<colgroup><col><tr><td>x</table>", "", 200),
      nested("<div><table><tr><td>x</table>", "</div>", 200),
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input.substr(0, 40));
    const std::optional<std::string> stream = feed::sanitize::sanitize_html_in_stream(input, kBase);
    // Matches the first case alone, plain nested divs, as the other inputs that begin with <div>
    // go on with span, font or table. That case is required to stream; the rest may decline.
    if (input.starts_with("<div>") && input[5] == '<' && input[6] == 'd') {
      EXPECT_TRUE(stream.has_value());
    }
    if (stream) {
      EXPECT_EQ(*stream, feed::sanitize::sanitize_html_with_tree(input, kBase));
    }
  }
}

// Tables, lists, definition lists and figures stream when well-formed, and
// the stream still agrees with the tree on the near misses it takes.
TEST(SanitizeHtmlTest, StreamAgreesWithTreeOnTablesAndLists) {
  for (const testing_support::MarkupShape& item : testing_support::table_and_list_shapes()) {
    SCOPED_TRACE(item.html);
    const std::optional<std::string> stream =
        feed::sanitize::sanitize_html_in_stream(item.html, kBase);
    // The shape list marks the entries that the stream must take; for the others an answer is
    // optional but must still agree.
    if (item.kept) {
      EXPECT_TRUE(stream.has_value());
    }
    if (stream) {
      EXPECT_EQ(*stream, feed::sanitize::sanitize_html_with_tree(item.html, kBase));
    }
  }
  std::mt19937 rng(31);
  constexpr int kCases = 600;
  for (int i = 0; i < kCases; ++i) {
    // One input in three is requested as odd, and those may be declined. Together with the
    // alternating base below, both kinds are run with and without a base.
    const bool odd = i % 3 == 0;
    const std::string input = testing_support::structured_markup(rng, odd);
    const std::optional<std::string_view> base =
        i % 2 == 0 ? std::optional<std::string_view>(kBase) : std::nullopt;
    const std::optional<std::string> stream = feed::sanitize::sanitize_html_in_stream(input, base);
    // Only a tfoot, which the policy unwraps, sends a well-formed article to the tree.
    if (!odd && input.find("<tfoot>") == std::string::npos) {
      ASSERT_TRUE(stream.has_value()) << "input: " << input;
    }
    if (!stream) continue;
    // Asserts instead of expecting, so the loop stops at the first difference and prints one input
    // rather than hundreds.
    ASSERT_EQ(*stream, feed::sanitize::sanitize_html_with_tree(input, base)) << "input: " << input;
  }
}

// Markup that grows as it is cleaned, by each way it takes: the stream, the
// media tag rewrite before the tree, and the tree. Each keeps its output when
// it fits the limit to the byte, and is refused one byte short of it; markup
// longer than the limit whose output fits it is kept.
TEST(SanitizeHtmlTest, OutputLimitHoldsOnEveryWay) {
  // Repeats a unit so that the output grows by a fixed amount each time and ends well away from
  // the size of the input.
  const auto times = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The ampersand row shows the growth: 300,000 bytes of "&" become 1,500,000 bytes of "&amp;".
  // The script rows go the other way, as their 300,000 bytes vanish and a few image tags remain.
  const struct {
    const char* name;
    std::string html;
    bool streams;
  } rows[] = {
      {"images, streamed", times("<img>", 2000), true},
      {"text of ampersands, streamed", "<p>" + std::string(300'000, '&') + "</p>", true},
      // Fostered out of the table: to the tree, after the media tag rewrite.
      {"images in a table, rewritten then the tree", "<table>" + times("<img>", 2000), false},
      {"links in links, the tree", times("<a href=x>", 2000), false},
      {"ampersands in a table, the tree", "<table>" + std::string(300'000, '&'), false},
      {"a pre's line feed, the tree", "<table><pre>\n\nx&amp;y</pre>" + times("<br>", 50), false},
      {"a script dropped, streamed", "<script>" + std::string(300'000, 's') + "</script><img>",
       true},
      {"a script dropped, the tree",
       "<table><script>" + std::string(300'000, 's') + "</script>" + times("<img>", 20), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Checked in both directions, so a row that changes its route fails here instead of quietly
    // testing the same way twice.
    EXPECT_EQ(feed::sanitize::sanitize_html_in_stream(row.html, std::nullopt).has_value(),
              row.streams);
    // The unlimited result supplies the exact size, so the limits below follow the output instead
    // of being written down as numbers. Each row leaves some output, which keeps size() - 1 from
    // wrapping around.
    const std::string whole = sanitize_html(row.html, std::nullopt);
    EXPECT_EQ(feed::sanitize::sanitize_html_within(row.html, std::nullopt, whole.size()), whole);
    // Refusal means nullopt, not a shortened text, so a caller does not receive markup cut in the
    // middle.
    EXPECT_EQ(feed::sanitize::sanitize_html_within(row.html, std::nullopt, whole.size() - 1),
              std::nullopt);
    // For rows that grow, a limit equal to the input's length must refuse too, which fails if the
    // check looks at the input instead of the output. For the script rows the call at the exact
    // limit shows the reverse: a long input is accepted when its output fits.
    if (whole.size() > row.html.size()) {
      EXPECT_EQ(feed::sanitize::sanitize_html_within(row.html, std::nullopt, row.html.size()),
                std::nullopt);
    }
  }
}

}  // namespace

}  // namespace core_feed_sanitize_test
