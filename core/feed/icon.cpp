/*
 * Finds a site's icon and returns it as a data URL. site_icon drives the rest: it loads the page,
 * picks an address from its link elements, downloads that, and otherwise tries /favicon.ico at the
 * site's origin. A download counts only if its leading bytes look like a known image format,
 * whatever the server calls it. Failures of any kind come back as nullopt, so callers learn that
 * there is no icon but not why.
 */
#include "core/feed/icon.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <variant>

#include "core/feed/clean.h"
#include "core/html/dom.h"
#include "core/html/selector.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::icon {
namespace {

// How far into a body an SVG root element is looked for.
constexpr std::size_t kSvgPrologLimit = 8 * 1024;

using util::ascii_lower;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_http(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

// Compiled once on first use; initialisation of a local static is thread-safe in C++. The object
// is deliberately never deleted, so the reference stays valid until the process ends.
const html::selector::Selector& link_rel_selector() {
  static const html::selector::Selector* selector = [] {
    auto compiled = html::selector::Selector::compile("link[rel]");
    if (!compiled.ok()) std::abort();  // a fixed pattern: a programming error
    return new html::selector::Selector(std::move(compiled).value());
  }();
  return *selector;
}

// Compares whole tokens, so "shortcut icon" matches and "mask-icon" does not. The comparison is
// case-sensitive; the caller lowers `rel` first. Trailing white space yields one empty token,
// which matches nothing and ends the loop.
bool has_icon_token(std::string_view rel) {
  std::size_t pos = 0;
  while (pos < rel.size()) {
    while (pos < rel.size() && is_ascii_space(rel[pos])) ++pos;
    std::size_t end = pos;
    while (end < rel.size() && !is_ascii_space(rel[end])) ++end;
    if (rel.substr(pos, end - pos) == "icon") return true;
    pos = end;
  }
  return false;
}

// Skips white space, XML declarations and processing instructions, comments
// and a doctype (with an internal subset), then expects the svg element.
bool is_svg(std::string_view bytes) {
  // Only this window is searched, so a prolog that runs past it makes the body count as no SVG.
  std::string_view rest = bytes.substr(0, kSvgPrologLimit);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (true) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    std::string_view close;
    if (rest.starts_with("<?")) {
      close = "?>";
    } else if (rest.starts_with("<!--")) {
      close = "-->";
    } else if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype")) {
      const std::size_t subset = rest.find('[');
      const std::size_t gt = rest.find('>');
      // An internal subset holds declarations that end in '>' themselves, so a '[' before the
      // first '>' means the doctype closes at "]>". Without a bracket find gives npos, which is
      // never smaller, and plain ">" is used.
      close = subset < gt ? "]>" : ">";
    } else {
      break;
    }
    const std::size_t end = rest.find(close);
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + close.size());
  }
  // The character after the name must end it, which rejects longer names such as "svgfoo". The
  // size check guards rest[4] against a body cut off right after the name.
  if (!rest.starts_with("<svg") || rest.size() < 5) return false;
  const char after = rest[4];
  return is_ascii_space(after) || after == '>' || after == '/';
}

}  // namespace

std::optional<ImageKind> sniff_image(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return ImageKind::Png;
  // The length is given explicitly because the pattern contains NUL bytes, at which a plain
  // literal would end.
  if (bytes.starts_with(std::string_view("\0\0\1\0", 4))) return ImageKind::Ico;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageKind::Gif;
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageKind::Jpeg;
  // Bytes 4 to 7 hold the RIFF chunk's size and vary from file to file, so only the parts on
  // either side are compared.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return ImageKind::Webp;
  }
  // Tried last, since it scans text while the other formats are settled by a few leading bytes.
  if (is_svg(bytes)) return ImageKind::Svg;
  return std::nullopt;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  const std::size_t prefix = out.size();
  // EVP_EncodeBlock writes the padded text and a terminating NUL.
  out.resize(prefix + 4 * ((bytes.size() + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  // Cuts off the NUL. Four input bytes, for example, need 4 * ((4 + 2) / 3) = 8 characters; the
  // buffer gets 9 and is trimmed back to the 8 that were written.
  out.resize(prefix + static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> fetch_icon(const fetch::SharedHttpClient& client,
                                      const url::Url& icon_url, const Cancelled& cancelled) {
  if (!is_http(icon_url)) return std::nullopt;
  auto outcome = fetch::fetch(client, icon_url.href(), {}, cancelled, kConnectTimeoutMs);
  if (!outcome.ok()) return std::nullopt;
  const auto* icon = std::get_if<fetch::Fetched>(&*outcome);
  if (icon == nullptr || icon->body.empty() || icon->body.size() > kMaxIconBytes) {
    return std::nullopt;
  }
  // Servers answer a missing /favicon.ico with their HTML error page as often
  // as with a 404; only real image bytes become an icon.
  if (!sniff_image(icon->body)) return std::nullopt;
  std::string mime;
  // A declared image type wins, without its parameters: "image/png; q=1" becomes "image/png". With
  // another type or none, such as "text/plain" for /favicon.ico, the address's extension decides
  // and gives "image/x-icon".
  if (icon->content_type) {
    const std::string_view type = *icon->content_type;
    const std::string_view media = util::utf8::trim(type.substr(0, type.find(';')));
    if (media.starts_with("image/")) mime = media;
  }
  if (mime.empty()) mime = mime_from_extension(icon_url.pathname());
  return data_url(mime, icon->body);
}

std::string mime_from_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // Without a dot the whole path is compared, matches no ordinary extension and ends at the PNG
  // default, as an unknown extension does.
  const std::string extension =
      ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  if (extension == "svg") return "image/svg+xml";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "ico") return "image/x-icon";
  if (extension == "webp") return "image/webp";
  return "image/png";
}

std::optional<std::string> find_icon_link(std::string_view page_text) {
  // Saves the parse on pages without any link element.
  if (page_text.find("<link") == std::string_view::npos) return std::nullopt;
  const html::dom::Document doc = html::dom::parse_document(page_text);
  std::optional<std::string> first;
  for (const html::dom::Node* link : link_rel_selector().select(doc.root())) {
    // The selector matches only elements that have a rel, so the attribute can be dereferenced
    // without a check.
    const std::string rel = ascii_lower(*link->attr("rel"));
    // "apple-touch-icon" is looked for as a substring, which also accepts longer forms such as
    // "apple-touch-icon-precomposed".
    if (!has_icon_token(rel) && rel.find("apple-touch-icon") == std::string::npos) continue;
    const std::string* href = link->attr("href");
    if (href == nullptr) continue;
    const std::string_view trimmed = util::utf8::trim(*href);
    if (trimmed.empty() || trimmed.starts_with("data:")) continue;
    // An SVG ends the search at once; anything else is only remembered if it is the first. So
    // /a.png, /b.ico, /c.svg gives /c.svg, and without the last it gives /a.png. Copies are
    // returned because `trimmed` points into the parsed document.
    if (ascii_lower(trimmed).ends_with(".svg")) return std::string(trimmed);
    if (!first) first = std::string(trimmed);
  }
  return first;
}

std::optional<std::string> fetch_page_text(const fetch::SharedHttpClient& client,
                                           const url::Url& page_url, const Cancelled& cancelled) {
  if (!is_http(page_url)) return std::nullopt;
  auto outcome = fetch::fetch(client, page_url.href(), {}, cancelled, kConnectTimeoutMs);
  if (!outcome.ok()) return std::nullopt;
  const auto* page = std::get_if<fetch::Fetched>(&*outcome);
  // No validators are sent, but a 304 is still a possible outcome and brings no text.
  if (page == nullptr) return std::nullopt;
  return clean::decode_to_utf8(page->body, page->content_type);
}

std::optional<std::string> site_icon(const fetch::SharedHttpClient& client,
                                     const url::Url& page_url, const Cancelled& cancelled) {
  const std::string origin = page_url.origin();
  if (std::optional<std::string> text = fetch_page_text(client, page_url, cancelled)) {
    if (std::optional<std::string> href = find_icon_link(*text)) {
      auto icon_url = url::join(page_url, *href);
      if (!icon_url.ok()) return std::nullopt;
      // A linked icon that cannot be fetched or is no image does not end the search; control falls
      // through to /favicon.ico.
      if (auto icon = fetch_icon(client, *icon_url, cancelled)) return icon;
    }
  }
  auto fallback = url::parse(origin + "/favicon.ico");
  // A cancelled fetch looks like any other failure here, so the callback is asked again before
  // another request starts. `cancelled` may be empty, hence the test before the call.
  if (!fallback.ok() || (cancelled && cancelled())) return std::nullopt;
  return fetch_icon(client, *fallback, cancelled);
}

}  // namespace feed::icon
