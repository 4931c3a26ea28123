// CSS selectors over html::dom trees, compiled once and shared read-only by
// any number of threads. Supported: type and universal selectors, #id,
// .class, [attr], [attr=v], [attr~=v], [attr^=v], [attr$=v], [attr*=v],
// [attr|=v], the descendant and child combinators, and selector lists with
// ",". Type and attribute names match HTML elements ignoring ASCII case;
// attribute values compare exactly. Matching walks each tree once (no
// backtracking), so time is linear in the tree for a given selector.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/html/dom.h"

namespace html::selector {

class Selector {
 public:
  // The compiled selector, or Error::InvalidRule naming the selector and
  // what in it is not supported (pseudo-classes, sibling combinators,
  // namespaces, more than 64 compound selectors, malformed text).
  static Result<Selector> compile(std::string_view text);

  // True when `node` is an element that the selector matches; its ancestors
  // outside any subtree of interest take part, as in the DOM.
  bool matches(const dom::Node& node) const;

  // The matching descendants of `root` (not `root` itself) in document order.
  std::vector<dom::Node*> select(const dom::Node& root) const;
  // The first of them, or nullptr.
  dom::Node* select_first(const dom::Node& root) const;

 private:
  struct Program;
  explicit Selector(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace html::selector
