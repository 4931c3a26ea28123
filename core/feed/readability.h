// A readability-style extractor: finds the main readable content of a web page
// (the article, without navigation, sidebars, comments and other page chrome)
// by scoring paragraphs and the containers that hold them. It does not
// sanitise; callers clean its output. Pure functions, any thread; every walk is
// iterative, so nesting depth is bounded by memory alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace feed::readability {

struct Options {
  // Pages with more elements than this are refused; 0 means no limit.
  std::size_t max_elements = 0;
  // How many of the best-scored containers take part in the choice.
  std::size_t candidates = 5;
};

// The extractor's message for pages whose body holds text but no markup at
// all (plain text, JSON, binary files).
inline constexpr std::string_view kNotHtmlText = "the document holds no HTML elements";

// The main content of `html` as HTML: one div holding the chosen container and
// the siblings that belong to it, with href, src and poster addresses resolved
// against `url`. The empty text when the page has nothing to show (no text and
// no media). Fails with Error::fulltext carrying the extractor's message when
// `url` is not an absolute URL, when the page has more elements than
// `options.max_elements`, or with kNotHtmlText.
Result<std::string> extract_main_content(std::string_view html, std::string_view url,
                                         const Options& options = {});

}  // namespace feed::readability
