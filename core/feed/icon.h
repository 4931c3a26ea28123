// Site icons for the feed list: finds a page's icon link or falls back to
// "/favicon.ico", downloads it and turns it into the data URL that the feeds
// row keeps ("data:{mime};base64,{data}"). Every failure gives no icon, and
// only bytes that are an image by their leading bytes become one. Any
// thread; the fetching calls block while their request runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/feed/fetch.h"
#include "core/url/url.h"

namespace feed::icon {

// Icon bodies larger than this are not kept.
inline constexpr std::size_t kMaxIconBytes = 300 * 1024;
// The bound on name lookup and connect of every icon and page request here. An
// icon is cosmetic, and a lost resolver answer would otherwise hold the
// refresh that asked for several seconds (the resolver's own retry time).
inline constexpr long kConnectTimeoutMs = 1500;

// Polled while a request runs; true ends it, and the search gives no icon.
using Cancelled = std::function<bool()>;

enum class ImageKind { Png, Ico, Gif, Jpeg, Webp, Svg };

// The image format `bytes` start with (an SVG may open with white space, an
// XML declaration, comments and a doctype first); none for anything else,
// such as the HTML page a server sends for an icon it does not have.
std::optional<ImageKind> sniff_image(std::string_view bytes);

// "data:{mime};base64,{standard base64 with padding of bytes}".
std::string data_url(std::string_view mime, std::string_view bytes);

// The icon at `icon_url` as a data URL. The MIME type is the response's
// Content-Type when that starts with "image/" (exact case), else the one of
// the URL path's extension. None for a non-http(s) URL, any fetch failure or
// 304, an empty body or one over kMaxIconBytes, or bytes that are no image.
std::optional<std::string> fetch_icon(const fetch::SharedHttpClient& client,
                                      const url::Url& icon_url, const Cancelled& cancelled = {});

// The MIME type for the extension after the last "." of `path` (any case):
// svg, jpg, jpeg, gif, ico, webp; "image/png" for every other or none.
std::string mime_from_extension(std::string_view path);

// The href (trimmed, unresolved) of the page's first link whose rel holds
// the token "icon" or contains "apple-touch-icon", or of its first such
// link ending in ".svg" when there is one; empty and "data:" hrefs do not
// count. None without such a link, or when the text holds no "<link".
std::optional<std::string> find_icon_link(std::string_view page_text);

// The body at `page_url` decoded to UTF-8 by its charset; none when the
// fetch fails or gives 304.
std::optional<std::string> fetch_page_text(const fetch::SharedHttpClient& client,
                                           const url::Url& page_url,
                                           const Cancelled& cancelled = {});

// The page's linked icon, else "{origin}/favicon.ico", as a data URL. An
// icon link that does not resolve ends the search with none; one that
// resolves to no http(s) URL or gives no icon leads to the fallback.
std::optional<std::string> site_icon(const fetch::SharedHttpClient& client,
                                     const url::Url& page_url, const Cancelled& cancelled = {});

}  // namespace feed::icon
