// Writes the browser check's pages: hostile markup as the article view would
// receive it (sanitised, then proxied), and the same markup raw as a control.
// Only runs when TL_NO_SCRIPT_PAGES names a directory (ui/e2e/no_script.mjs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/feed/proxy.h"
#include "core/feed/sanitize.h"

namespace core_feed_no_script_page_test {

namespace {

// Every payload sets window.__ran if any of its script runs.
const std::vector<std::string>& hostile_cases() {
  static const std::vector<std::string> cases = {
      R"(<img alt="x src='y' onerror='window.__ran=1'" src="https://i.example/a.jpg">)",
      R"(<img src="x" onerror="window.__ran=1">)",
      R"(<IMG SRC='https://i.example/a.jpg' ONERROR='window.__ran=1'>)",
      R"(<img src=x onerror=window.__ran=1 srcset="y 1x, z 2x">)",
      R"(<video poster="p" src="v" onerror="window.__ran=1"><source src="s" onerror="window.__ran=1"></video>)",
      R"(<audio src="a" onerror="window.__ran=1"></audio><picture><source srcset="q"><img src="r" onerror="window.__ran=1"></picture>)",
      R"(<img title="a > src='x' onerror='window.__ran=1'" src="y">)",
      R"(<img data-src="x' onerror='window.__ran=1" src="">)",
      R"(<script>window.__ran=1</script><style>*{}</style>)",
      R"(<svg onload="window.__ran=1"><script>window.__ran=1</script></svg>)",
      R"(<math><mtext><table><mglyph><style><img src=x onerror=window.__ran=1>)",
      R"(<noscript><p title="</noscript><img src=x onerror=window.__ran=1>"></noscript>)",
      R"(<iframe srcdoc="<script>parent.__ran=1</script>"></iframe>)",
      R"(<iframe src="javascript:parent.__ran=1"></iframe><iframe><iframe src="x">)",
      R"(<object data="javascript:window.__ran=1"></object><embed src="javascript:window.__ran=1">)",
      R"(<body onload="window.__ran=1"><details open ontoggle="window.__ran=1">d</details>)",
      R"(<img src="https://i.example/a.jpg" alt="</p><img src=x onerror=window.__ran=1>">)",
      R"(<form><math><mtext></form><form><mglyph><style></math><img src onerror=window.__ran=1>)",
      R"(<video autoplay src="x" onloadstart="window.__ran=1"></video>)",
      R"(<img src="x"<img src=y onerror=window.__ran=1>)",
  };
  return cases;
}

// Markup a sanitiser may pass on unchanged, where an attribute-like text sits
// inside another attribute's value; plus the address forms the proxy handles.
const std::vector<std::string>& sanitised_cases() {
  static const std::vector<std::string> cases = {
      R"(<img alt="x src='y' onerror='window.__ran=1'" src="a">)",
      R"(<img title="a srcset='x 1x' onload='window.__ran=1'" src="https://i.example/a.jpg">)",
      R"(<video title=" poster='p' onerror='window.__ran=1' " poster="q"></video>)",
      R"(<audio title="src=&quot;x&quot; onerror=&quot;window.__ran=1&quot;" src="s"></audio>)",
      R"(<img src="https://i.example/?a=1&amp;b=2" srcset="https://c.example/w_1,h_2/x.jpg 2x, y 1x,">)",
      R"(<IMG SRC='https://i.example/a b.jpg'><img src=""><img src="data:image/gif;base64,R0lGOD">)",
      R"(<picture><source srcset="a.jpg 1x"><img src="b.jpg"></picture><a href="https://i.example/a.jpg">l</a>)",
  };
  return cases;
}

TEST(NoScriptPageTest, WritesPagesWhenAsked) {
  const char* dir = std::getenv("TL_NO_SCRIPT_PAGES");
  if (dir == nullptr) GTEST_SKIP() << "TL_NO_SCRIPT_PAGES not set";
  // An origin that refuses connections at once, so every image fails to load
  // and any error handler that survived would fire.
  const std::string origin = "http://127.0.0.1:9";
  std::string page = "<!doctype html><meta charset=utf-8><title>p</title><body>\n";
  std::string control = page;
  int n = 0;
  for (const std::string& input : hostile_cases()) {
    const std::string id = std::to_string(n++);
    const std::string shown = feed::proxy::rewrite_media_urls(
        feed::sanitize::sanitize_html(input, "https://news.example/a/"), origin);
    page += "<div data-case=\"" + id + "\">" + shown + "</div>\n";
    control += "<div data-case=\"" + id + "\">" + input + "</div>\n";
  }
  for (const std::string& input : sanitised_cases()) {
    page += "<div data-case=\"p" + std::to_string(n++) + "\">" +
            feed::proxy::rewrite_media_urls(input, origin) + "</div>\n";
  }
  std::ofstream(std::string(dir) + "/page.html") << page;
  std::ofstream(std::string(dir) + "/control.html") << control;
}

}  // namespace

}  // namespace core_feed_no_script_page_test
