// Builds the tree of a whole page straight from html::tokenizer's tokens, for
// pages that the HTML5 tree builder builds in source order: every start tag
// opens an element in the current one, every end tag closes elements from the
// top, and the only implied steps are the simple ones (html, head and body,
// and in the body those of html::body_order: an open p or li closed by the
// next block, the implied parts of a well-formed table). That is most of a
// plain article page and costs a fraction of the full parser. Anything else
// (foster parenting, forms, foreign content, misnesting, stray tags, the rarer
// references and tokens, input the parser would repair) is refused and left
// to html::dom::parse_document. Pure functions, any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/html/dom.h"

namespace html::in_order {

// The document html::dom::parse_document_by_tree_builder builds from `html`,
// node for node (text nodes split where it splits them), or nothing when the
// page needs the full tree builder, pages nested near the depth limit of
// html::nesting among them. Never fails.
std::optional<dom::Document> build_document(std::string_view html);

}  // namespace html::in_order
