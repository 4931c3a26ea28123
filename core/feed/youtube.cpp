#include "core/feed/youtube.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/html/dom.h"
#include "core/html/selector.h"
#include "core/html/tokenizer.h"
#include "core/url/url.h"

namespace feed::youtube {
namespace {

const html::selector::Selector& iframe_selector() {
  static const html::selector::Selector* selector = [] {
    auto compiled = html::selector::Selector::compile("iframe");
    if (!compiled.ok()) std::abort();
    return new html::selector::Selector(std::move(compiled).value());
  }();
  return *selector;
}

constexpr std::string_view kYoutubeHosts[] = {"youtube.com", "www.youtube.com",
                                              "youtube-nocookie.com", "www.youtube-nocookie.com"};
constexpr std::string_view kWatchPrefix = "https://www.youtube.com/watch?v=";

}  // namespace

bool is_youtube_id(std::string_view id) {
  if (id.size() != 11) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> youtube_link(std::string_view iframe_html) {
  html::dom::Document fragment = html::dom::parse_fragment(iframe_html);
  const html::dom::Node* iframe = iframe_selector().select_first(fragment.root());
  if (iframe == nullptr) return std::nullopt;
  const std::string* src = iframe->attr("src");
  if (src == nullptr) return std::nullopt;
  std::string address = src->starts_with("//") ? "https:" + *src : *src;
  auto parsed = url::parse(address);
  if (!parsed.ok()) return std::nullopt;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::nullopt;
  bool known_host = false;
  for (std::string_view host : kYoutubeHosts) known_host = known_host || parsed->hostname() == host;
  if (!known_host) return std::nullopt;
  std::string_view path = parsed->pathname();
  constexpr std::string_view kEmbed = "/embed/";
  if (!path.starts_with(kEmbed) || !is_youtube_id(path.substr(kEmbed.size()))) return std::nullopt;
  const std::string_view id = path.substr(kEmbed.size());
  std::string link = "<p><a href=\"";
  link.append(kWatchPrefix).append(id).append("\" data-tl-youtube=\"").append(id);
  link.append("\">YouTube 视频</a></p>");
  return link;
}

std::string rewrite_youtube_iframes(std::string html) {
  using html::tokenizer::TokenType;
  if (!html::tokenizer::may_hold_tag(html, "iframe")) return html;
  const std::string_view text = html;
  std::optional<html::tokenizer::BodyReader> tokens(std::in_place, text);
  std::size_t offset = 0;  // where `tokens` started reading
  // Once an iframe's text has run to the end of the input, no later iframe
  // has an end tag either, and their text is not read again.
  std::size_t unclosed_from = std::string::npos;
  html::tokenizer::Token token;
  html::tokenizer::Token close;
  std::string out;
  std::size_t copied = 0;
  while (tokens->next(token)) {
    if (token.type != TokenType::StartTag || token.name != "iframe") continue;
    const std::size_t begin = offset + token.begin;
    const std::size_t start_end = offset + token.end;
    const bool known_unclosed = begin >= unclosed_from;
    bool closed = false;
    if (!known_unclosed) {
      // Its text, then its end tag or the end of the input.
      closed = tokens->next(close) && tokens->next(close) && close.type == TokenType::EndTag;
      if (!closed) unclosed_from = start_end;
    }
    // The element runs through its end tag; without one, a start tag
    // written self-closed ("…/>") stands alone.
    const std::size_t end = closed ? offset + close.end : start_end;
    std::optional<std::string> link;
    if (closed || html[start_end - 2] == '/') link = youtube_link(text.substr(begin, end - begin));
    if (!link) {
      if (!closed) break;  // the rest of the input is its text
      continue;
    }
    out.append(html, copied, begin - copied).append(*link);
    copied = end;
    if (!closed) {
      // With the player replaced, the text after it is markup again.
      if (known_unclosed) {
        tokens->read_on_as_markup();
      } else {
        offset = start_end;  // its text was read to the end: read that again, once
        tokens.emplace(text.substr(offset));
      }
    }
  }
  if (out.empty()) return html;
  out.append(html, copied, std::string::npos);
  return out;
}

}  // namespace feed::youtube
