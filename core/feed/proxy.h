// Routes the pictures and media of sanitised article HTML through the
// program's local image proxy: the addresses in src, poster and srcset of img,
// video, audio and source elements become "{origin}/?u={form-encoded
// address}". The origin is the shell's for its proxy scheme, so nothing here
// names a host. The rewrite parses the markup, so text inside another
// attribute's value is never taken for an attribute. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace html::dom {
class Node;
}

namespace feed::proxy {

// The proxy scheme's origin on hosts that serve it as "http://{scheme}.localhost".
inline constexpr std::string_view kDefaultOrigin = "http://viruvi.localhost";

// The proxy address for `address` as written in markup (character references
// are decoded first), or `address` unchanged when it is empty, a "data:"
// address or already starts with "{origin}/". Never fails.
std::string proxy_url(std::string_view address, std::string_view origin = kDefaultOrigin);

// One srcset candidate with its address proxied: leading white space dropped,
// the address runs to the first white space, the rest (not trimmed) follows
// after one space. An empty candidate gives an empty text. Never fails.
std::string rewrite_srcset_candidate(std::string_view candidate,
                                     std::string_view origin = kDefaultOrigin);

// `html` with every media address proxied. A text without media tags comes
// back unchanged. Never fails.
std::string rewrite_media_urls(std::string_view html, std::string_view origin = kDefaultOrigin);

// The same for one parsed element: the src, poster and srcset of an img,
// video, audio or source (values already decoded) proxied in place; other
// elements stay. The sanitiser calls it on each element it writes.
void rewrite_element(html::dom::Node& element, std::string_view origin = kDefaultOrigin);

}  // namespace feed::proxy
