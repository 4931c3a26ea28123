// Turns article HTML from untrusted sources into the HTML the interface shows:
// noscript unwrapped, YouTube players turned into links, lazy images promoted
// and hinted, bare video files made players, then an allow-list clean on the
// DOM that keeps a fixed set of elements and attributes, marks links
// "noopener noreferrer nofollow" and resolves relative addresses. Sanitising
// the output again changes nothing. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url/url.h"

namespace feed::sanitize {

// The longest attribute value the clean keeps, in bytes, references decoded
// and addresses resolved: a title or alt of a few KB is all a reader shows,
// and longer addresses are no addresses a page uses. Longer ones are dropped.
inline constexpr std::size_t kMaxAttributeBytes = 8 * 1024;

// The cleaned HTML of `html`; `base` (the page's address; ignored when it is
// not an absolute URL) resolves relative addresses. With a `proxy_origin` the
// media addresses of the result also go through the image proxy, as
// proxy::rewrite_media_urls of the result would route them. Never fails.
std::string sanitize_html(std::string_view html, std::optional<std::string_view> base,
                          std::optional<std::string_view> proxy_origin = std::nullopt);

// sanitize_html's text of `html` (without the proxy), or nothing once it,
// or a step on its way (a round of the tree's clean, what the text passes
// add to the markup), would pass `max_output` bytes. Each way, and the media
// tag rewrite before the tree (which makes each "<img>" seven times longer),
// measures what it writes as it writes and stops there, so that beside
// copies of the input no more than about `max_output` bytes are held,
// however much the markup grows as it is cleaned. Never fails.
std::optional<std::string> sanitize_html_within(std::string_view html,
                                                std::optional<std::string_view> base,
                                                std::size_t max_output);

// The two ways sanitize_html takes, for comparing them: the allow-list on the
// parsed tree (then the proxy rewrite on the result), and the single pass over
// the tokens that sanitize_html prefers, which proxies as it writes (nothing
// when the markup needs the tree). Both give the same text.
std::string sanitize_html_with_tree(std::string_view html, std::optional<std::string_view> base,
                                    std::optional<std::string_view> proxy_origin = std::nullopt);
std::optional<std::string> sanitize_html_in_stream(
    std::string_view html, std::optional<std::string_view> base,
    std::optional<std::string_view> proxy_origin = std::nullopt);

// `html` without its noscript start and end tags, any case, attributes and
// all; what they enclosed stays. Tags are read as the tree builder reads body
// content (html::tokenizer::BodyReader): a ">" in a quoted value is part of
// the tag, and comments, raw text (script, style, textarea, …) and a tag cut
// off by the end of the input hold none. Nothing when there is none. Never
// fails.
std::optional<std::string> unwrap_noscript(std::string_view html);

// The rewrite of one img, video or source start tag `tag` (with its name as
// written): lazy sources promoted to src and srcset, srcset resolved, an img
// of a video file made a video player, loading hints on images, controls on
// videos that could autoplay with sound. Attributes without quotes are not
// seen. Never fails.
std::string rewrite_media_tag(std::string_view tag, std::string_view name, const url::Url* base);

// `srcset` with each candidate's address resolved against `base` and the
// candidates joined by ", "; candidates are split as browsers split them (an
// address runs to white space, so commas inside it stay). Without a base the
// value comes back unchanged. Never fails.
std::string resolve_srcset(std::string_view srcset, const url::Url* base);

// One image candidate of a srcset value; views into the value.
struct SrcsetCandidate {
  std::string_view address;
  std::string_view descriptor;  // trimmed; empty when there is none
};

// The candidates of a srcset value as browsers read them: an address runs to
// white space, trailing commas end it, descriptors run to the next comma
// outside parentheses; empty candidates are skipped. Never fails.
std::vector<SrcsetCandidate> split_srcset(std::string_view srcset);

}  // namespace feed::sanitize
