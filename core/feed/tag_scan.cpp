/*
 * Two cursors over one text that cache where the last search ended, so a left-to-right pass avoids
 * searching the same stretch again.
 */
#include "core/feed/tag_scan.h"

namespace feed::tag_scan {

std::optional<util::regex::Match> ForwardFinder::find(std::size_t from) {
  if (none_after_ != std::string_view::npos && from >= none_after_) return std::nullopt;
  if (last_ && last_->begin() >= from) return last_;
  last_ = needle_->find(text_, from);
  if (!last_) none_after_ = from;
  return last_;
}

std::optional<Tag> TagScanner::next(std::size_t from) {
  std::optional<util::regex::Match> prefix = prefix_->find(text_, from);
  if (!prefix) return std::nullopt;
  const std::size_t after = prefix->end();
  // The cached '>' serves until a prefix ends beyond it: with gt_ at 12, an after of 9 reuses it
  // and one of 15 searches again.
  if (!gt_searched_ || (gt_ != std::string_view::npos && gt_ < after)) {
    gt_ = text_.find('>', after);
    gt_searched_ = true;
  }
  // No '>' after this prefix means none after any later one either.
  if (gt_ == std::string_view::npos) return std::nullopt;
  Tag tag{std::move(*prefix), 0, gt_ + 1};
  tag.begin = tag.prefix.begin();
  return tag;
}

}  // namespace feed::tag_scan
