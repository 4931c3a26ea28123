/*
 * Sends media addresses through the proxy origin, whether they come as attribute text or on parsed
 * elements. The rewriting paths all end in proxy_decoded, which expects a decoded address: entry
 * points that take markup text run decode_references first, while rewrite_element gets values the
 * parser has already decoded.
 */
#include "core/feed/proxy.h"

#include "core/feed/sanitize.h"
#include "core/html/dom.h"
#include "core/html/serialize.h"
#include "core/url/url.h"
#include "core/util/regex.h"
#include "core/util/utf8.h"

namespace feed::proxy {
namespace {

// Compiled once, on the first call. The word boundary keeps a longer tag name such as "<imgx" from
// matching. A match inside a comment only costs a parse, since rewrite_element still decides by
// element.
const util::regex::Regex& media_tag_re() {
  static const util::regex::Regex re("(?i)<(?:img|video|audio|source)\\b");
  return re;
}

// `address` is already decoded (an attribute value from the DOM).
std::string proxy_decoded(std::string_view address, std::string_view origin) {
  // Returning an address that already has the prefix makes a second rewrite harmless: with origin
  // O, a.png becomes O/?u=a.png and then stays so.
  if (address.empty() || address.starts_with("data:")) return std::string(address);
  std::string prefix(origin);
  prefix.push_back('/');
  if (address.starts_with(prefix)) return std::string(address);
  return prefix + "?" + url::serialize_form({{"u", std::string(address)}});
}

// The value of an attribute written as `text` in double quotes, as the HTML
// parser decodes it.
std::string decode_references(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string markup = "<i title=\"";
  for (char c : text) {
    // A raw double quote would end the title attribute early and cut the text short.
    if (c == '"') {
      markup.append("&quot;");
    } else {
      markup.push_back(c);
    }
  }
  markup.append("\"></i>");
  html::dom::Document doc = html::dom::parse_fragment(markup);
  const html::dom::Node* element = doc.root().first_child();
  const std::string* title = element != nullptr ? element->attr("title") : nullptr;
  return title != nullptr ? *title : std::string(text);
}

// The address is cut off before it is encoded, so the descriptor stays outside the "u" value: "
// a.png 2x" gives the proxied a.png followed by " 2x".
std::string candidate_decoded(std::string_view candidate, std::string_view origin) {
  std::size_t pos = 0;
  while (pos < candidate.size()) {
    std::size_t next = pos;
    if (!util::utf8::is_white_space(util::utf8::decode(candidate, next))) break;
    pos = next;
  }
  const std::string_view rest = candidate.substr(pos);
  for (std::size_t at = 0; at < rest.size();) {
    std::size_t next = at;
    if (util::utf8::is_white_space(util::utf8::decode(rest, next))) {
      return proxy_decoded(rest.substr(0, at), origin) + " " + std::string(rest.substr(next));
    }
    at = next;
  }
  return proxy_decoded(rest, origin);
}

std::string proxy_srcset(std::string_view srcset, std::string_view origin) {
  std::string out;
  for (const sanitize::SrcsetCandidate& candidate : sanitize::split_srcset(srcset)) {
    if (!out.empty()) out.append(", ");
    out.append(proxy_decoded(candidate.address, origin));
    if (!candidate.descriptor.empty()) out.append(" ").append(candidate.descriptor);
  }
  return out;
}

bool is_media_element(const html::dom::Node& node) {
  return node.is("img") || node.is("video") || node.is("audio") || node.is("source");
}

}  // namespace

void rewrite_element(html::dom::Node& element, std::string_view origin) {
  if (!is_media_element(element)) return;
  // The values are not decoded again here, which would turn a literal "&amp;" within an address
  // into "&".
  for (html::dom::Attribute& attribute : element.attributes()) {
    if (attribute.name == "src" || attribute.name == "poster") {
      attribute.value = proxy_decoded(attribute.value, origin);
    } else if (attribute.name == "srcset") {
      attribute.value = proxy_srcset(attribute.value, origin);
    }
  }
}

std::string proxy_url(std::string_view address, std::string_view origin) {
  // Tested on the text as written, so a long "data:" address skips the parse and keeps its
  // references. proxy_decoded repeats the test on the decoded form.
  if (address.empty() || address.starts_with("data:")) return std::string(address);
  return proxy_decoded(decode_references(address), origin);
}

std::string rewrite_srcset_candidate(std::string_view candidate, std::string_view origin) {
  return candidate_decoded(decode_references(candidate), origin);
}

std::string rewrite_media_urls(std::string_view html, std::string_view origin) {
  // Past this test the whole text is parsed and serialised again, so its markup can change outside
  // the media tags too.
  if (html.find('<') == std::string_view::npos || !media_tag_re().find(html)) {
    return std::string(html);
  }
  html::dom::Document doc = html::dom::parse_fragment(html);
  for (html::dom::Node& node : html::dom::descendants(doc.root())) rewrite_element(node, origin);
  return html::serialize::inner_html(doc.root());
}

}  // namespace feed::proxy
