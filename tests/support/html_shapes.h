// Markup of tables, lists, definition lists and figures for the tests that
// check a single pass over the tokens against the tree builder (html::text,
// html::in_order, the streaming sanitiser).
#pragma once

#include <random>
#include <string>
#include <vector>

namespace testing_support {

struct MarkupShape {
  const char* html;
  // The tree builder builds it in source order, so every pass must take it.
  bool in_order;
  // The sanitiser keeps every element of it, so its stream must take it too.
  bool kept = in_order;
};

// Small cases: well-formed shapes with their implied parts and omitted end
// tags, and beside them the near misses the tree builder rearranges.
const std::vector<MarkupShape>& table_and_list_shapes();

// An article of paragraphs, tables, lists, definition lists and figures;
// with `odd`, now and then a piece the tree builder moves (text or a tag
// where a table holds neither, a stray cell).
std::string structured_markup(std::mt19937& rng, bool odd);

}  // namespace testing_support
