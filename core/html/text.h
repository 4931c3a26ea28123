// The words of article markup and the src of its first img, as the feed
// conversion stores them. Most feed markup builds a tree in source order, so a
// single pass over the tokens gives the same answer as a walk over the parsed
// fragment at a fraction of the cost (html::body_order says what each tag
// does); markup that the tree builder would rearrange (foster parenting,
// forms, foreign content, misnested or stray tags, unusual references) goes
// through html::dom instead. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace html::dom {
class Document;
}

namespace html::text {

struct Extract {
  // The text of every text node in document order, script, style and
  // template text excluded, split at White_Space and joined with one space.
  std::string words;
  // The src of the first HTML img that has one, references decoded, as
  // written otherwise (not trimmed); nullopt when no img has a src.
  std::optional<std::string> first_img_src;
};

// `html` parsed as a body fragment. Never fails.
Extract extract(std::string_view html);

// The same from one pass without a tree; nullopt when the markup holds
// anything the pass does not follow exactly. Never fails.
std::optional<Extract> extract_without_tree(std::string_view html);

// The same read from an already parsed fragment.
Extract extract_from(const dom::Document& fragment);

}  // namespace html::text
