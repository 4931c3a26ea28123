// Fixed regular expressions over UTF-8 text, on PCRE2 with UTF and Unicode
// properties on, JIT compiled, and a match limit so that no pattern can spin
// on hostile input. A Regex is built once (usually as a function-local static)
// and then shared read-only: any number of threads may search with it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace util::regex {

// One match: the span of the whole match (group 0) and of each capture group.
class Match {
 public:
  // Whether group `index` took part in the match.
  bool has(std::size_t index) const;
  // The text of group `index`, empty when it did not take part.
  std::string_view group(std::size_t index) const;
  std::size_t begin() const { return spans_[0].first; }
  std::size_t end() const { return spans_[0].second; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos when unset
};

// Bounds for a pattern that a user wrote.
struct UserPatternLimits {
  std::uint32_t nesting = 250;              // depth of parentheses
  std::size_t compiled_bytes = 10'485'760;  // size of the compiled program
};

class Regex {
 public:
  // Compiles `pattern` (inline flags such as "(?is)" allowed). A fixed pattern
  // that fails to compile is a programming error: the process aborts.
  explicit Regex(std::string_view pattern);
  ~Regex();

  // Compiles a pattern that a user wrote, or gives null when it does not compile, goes
  // past `limits`, or uses a construct that needs a backtracking matcher (backreferences,
  // look-around, atomic groups, recursion, conditionals, callouts, verbs; \Q quoting too,
  // since it would hide such a construct from the check). Unlike a fixed
  // pattern, "$" matches only at the very end unless (?m) is set. Never aborts.
  static std::unique_ptr<Regex> compile_user(std::string_view pattern,
                                             const UserPatternLimits& limits = {});
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match starting at or after `start`, or only at `start` when
  // `anchored`. No match, and a search that hits the match limit, give
  // nothing.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0,
                            bool anchored = false) const;

 private:
  struct Impl;
  explicit Regex(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

}  // namespace util::regex
