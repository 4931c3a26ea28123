// Archive paths found relative to a directory at a cost that grows with the
// reference, not with the directory's depth: a chapter deep in the package
// resolves its directory once, and then each of its references walks only
// its own segments. Lookups give what resolve_path(directory, href) would
// name, compared byte for byte. Read-only after building; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ebook::paths {

class PathIndex {
 public:
  // A directory resolved once; valid for the index that made it while no
  // path is added.
  class Dir {
   private:
    friend class PathIndex;
    std::vector<std::uint32_t> nodes_;  // the node of each prefix of the directory, root first
    std::size_t depth_ = 0;             // segments of the normalised directory
  };

  PathIndex() = default;
  // The keys view the owned segments: moves keep them, copies would not.
  PathIndex(PathIndex&&) = default;
  PathIndex& operator=(PathIndex&&) = default;
  PathIndex(const PathIndex&) = delete;
  PathIndex& operator=(const PathIndex&) = delete;

  // At most `nodes` directories and files in all (the root counts): a path
  // that would pass it is skipped, so names of many distinct deep
  // directories cannot make the index far larger than the names.
  explicit PathIndex(std::size_t nodes) : max_nodes_(nodes) {}

  // Adds `path` under `value`; a path that is not normalised (an empty, "."
  // or ".." segment, a leading "/") can never be found and is skipped, as is
  // one past the node budget. A path added again keeps its first value.
  // Linear in the path.
  void add(std::string_view path, std::size_t value);

  // `directory` normalised and walked once. Linear in the directory.
  Dir dir(std::string_view directory) const;

  // The value of the path `href` names from `dir` ("/"-led hrefs from the
  // root), or nothing. Linear in `href`.
  std::optional<std::size_t> find(const Dir& dir, std::string_view href) const;
  // The same from the root.
  std::optional<std::size_t> find(std::string_view path) const;

  bool empty() const { return values_.empty(); }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Key {
    std::uint32_t parent;
    std::string_view segment;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(k.segment) ^
             (std::size_t{k.parent} * 0x9E3779B97F4A7C15ull);
    }
  };
  std::uint32_t child(std::uint32_t parent, std::string_view segment) const;

  std::size_t max_nodes_ = SIZE_MAX;
  std::deque<std::string> segments_;  // owns the keys' text
  std::unordered_map<Key, std::uint32_t, KeyHash> children_;
  std::vector<std::optional<std::size_t>> values_ = {std::nullopt};  // by node; 0 is the root
};

}  // namespace ebook::paths
