#include "core/ebook/paths.h"

#include <algorithm>

namespace ebook::paths {
namespace {

// Calls `each(segment)` for every "/"-separated segment, empty ones included.
template <typename Each>
void for_each_segment(std::string_view path, Each&& each) {
  std::size_t i = 0;
  while (true) {
    const std::size_t slash = path.find('/', i);
    each(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) return;
    i = slash + 1;
  }
}

}  // namespace

std::uint32_t PathIndex::child(std::uint32_t parent, std::string_view segment) const {
  if (parent == kNone) return kNone;
  const auto it = children_.find(Key{parent, segment});
  return it == children_.end() ? kNone : it->second;
}

void PathIndex::add(std::string_view path, std::size_t value) {
  if (path.empty()) return;
  bool normal = true;
  for_each_segment(path, [&](std::string_view s) {
    if (s.empty() || s == "." || s == "..") normal = false;
  });
  if (!normal) return;
  // The segments that need a node of their own, before any is made.
  std::size_t added = 0;
  std::uint32_t found = 0;
  for_each_segment(path, [&](std::string_view s) {
    found = child(found, s);
    if (found == kNone) ++added;
  });
  if (added > max_nodes_ - std::min(max_nodes_, values_.size())) return;
  std::uint32_t node = 0;
  for_each_segment(path, [&](std::string_view s) {
    std::uint32_t next = child(node, s);
    if (next == kNone) {
      next = static_cast<std::uint32_t>(values_.size());
      values_.emplace_back();
      const std::string& owned = segments_.emplace_back(s);
      children_.emplace(Key{node, owned}, next);
    }
    node = next;
  });
  if (!values_[node]) values_[node] = value;
}

PathIndex::Dir PathIndex::dir(std::string_view directory) const {
  Dir out;
  out.nodes_.push_back(0);
  // As normalize_path: ".." takes back the segment before, or nothing at the root.
  for_each_segment(directory, [&](std::string_view s) {
    if (s.empty() || s == ".") return;
    if (s == "..") {
      if (out.depth_ > 0) {
        --out.depth_;
        out.nodes_.pop_back();
      }
      return;
    }
    ++out.depth_;
    out.nodes_.push_back(child(out.nodes_.back(), s));
  });
  return out;
}

std::optional<std::size_t> PathIndex::find(const Dir& dir, std::string_view href) const {
  std::size_t depth = href.starts_with('/') ? 0 : dir.depth_;
  // The href's own segments that stay, after its ".." took back what they could.
  std::vector<std::string_view> kept;
  for_each_segment(href, [&](std::string_view s) {
    if (s.empty() || s == ".") return;
    if (s != "..") {
      kept.push_back(s);
    } else if (!kept.empty()) {
      kept.pop_back();
    } else if (depth > 0) {
      --depth;
    }
  });
  if (kept.empty() && depth == 0) return std::nullopt;  // the root names no file
  std::uint32_t node = dir.nodes_[depth];
  for (const std::string_view s : kept) node = child(node, s);
  if (node == kNone) return std::nullopt;
  return values_[node];
}

std::optional<std::size_t> PathIndex::find(std::string_view path) const {
  return find(dir(""), path);
}

}  // namespace ebook::paths
