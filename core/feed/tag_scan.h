// Finds start tags in markup text without parsing it: the leftmost matches of
// "<prefix>[^>]*>", where the prefix is a fixed regular expression such as
// "(?i)<(img|video)\b". Unlike one regular expression over the whole text,
// the scan is linear even for thousands of tags that never close, because the
// end of a tag is looked up with a cursor that only moves forward. One scanner
// serves one left-to-right pass over one text; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/util/regex.h"

namespace feed::tag_scan {

struct Tag {
  util::regex::Match prefix;  // the prefix match, with its groups
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the closing ">"
};

// The first position at or after `from` where `needle` occurs, like
// text.find(needle, from), but remembering the answer so that a pass whose
// `from` only grows costs one scan of the text in all.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, const util::regex::Regex& needle)
      : text_(text), needle_(&needle) {}
  // The match at or after `from`, or nothing.
  std::optional<util::regex::Match> find(std::size_t from);

 private:
  std::string_view text_;
  const util::regex::Regex* needle_;
  std::optional<util::regex::Match> last_;
  std::size_t none_after_ = std::string_view::npos;  // no match starts at or after this
};

class TagScanner {
 public:
  // `text` and `prefix` must outlive the scanner.
  TagScanner(std::string_view text, const util::regex::Regex& prefix)
      : text_(text), prefix_(&prefix) {}
  // The next tag starting at or after `from`; `from` must not decrease
  // between calls.
  std::optional<Tag> next(std::size_t from);

 private:
  std::string_view text_;
  const util::regex::Regex* prefix_;
  std::size_t gt_ = std::string_view::npos;  // last '>' found
  bool gt_searched_ = false;
};

}  // namespace feed::tag_scan
