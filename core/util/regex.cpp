/*
 * Compiles patterns with PCRE2 and runs them under match limits. The Regex constructor ends the
 * process on a bad pattern, while compile_user() returns null for one that is malformed, too large
 * or needs features it refuses. Both hand the compiled code to an Impl, which find() uses for
 * every search and ~Regex() frees. find() copies the group offsets into a Match, so the PCRE2
 * match data lives only for the call.
 */
#include "core/util/regex.h"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace util::regex {
namespace {

// Far above what any of our patterns needs on real markup, low enough that a
// pathological subject costs milliseconds, not minutes.
constexpr std::uint32_t kMatchLimit = 10'000'000;
// Bounds nested backtracking in the interpreter; JIT-compiled code ignores it and is held by the
// match limit.
constexpr std::uint32_t kDepthLimit = 100'000;

// Subjects may hold ill-formed UTF-8 (markup is not validated first); the
// patterns only ever need to look at ASCII around such bytes.
constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

// Whether `pattern` opens a group that only a backtracking matcher can run. Escapes and
// character classes are skipped, so \(?= and [(?=] are plain characters.
bool needs_backtracking(std::string_view pattern) {
  const std::size_t n = pattern.size();
  // Reads past the end give NUL, which equals none of the characters tested, so a pattern cut off
  // after "(?" needs no bounds checks.
  const auto at = [&](std::size_t i) { return i < n ? pattern[i] : '\0'; };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  bool in_class = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (at(i + 1) == 'Q') return true;  // a quoted run would hide what follows from this scan
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // Steps over "^" so that the next test also sees a leading "]" in a negated class: in
      // "[^](?=]" the "(?=" is still a member.
      if (at(i + 1) == '^') ++i;
      if (at(i + 1) == ']') ++i;  // a leading ']' is a member, not the end
      continue;
    }
    if (c != '(') continue;
    if (at(i + 1) == '*') return true;  // (*VERB) and (*pla:...)
    // A plain "(" is an ordinary capturing group.
    if (at(i + 1) != '?') continue;
    const char kind = at(i + 2);
    switch (kind) {
      case '=':
      case '!':
      case '>':
      case '(':
      case 'R':
      case '&':
      case 'C':
        return true;
      case '<':
        // Lookbehinds start with "(?<=" or "(?<!"; a named group such as "(?<year>" passes.
        if (at(i + 3) == '=' || at(i + 3) == '!') return true;
        break;
      case 'P':
        // "(?P>name)" calls a group and "(?P=name)" refers back to one, while "(?P<name>" only
        // defines it.
        if (at(i + 3) == '>' || at(i + 3) == '=') return true;
        break;
      case '+':
      case '-':
        // "(?-1)" calls a group by relative number; "(?-i)" only switches an option off.
        if (is_digit(at(i + 3))) return true;
        break;
      default:
        // "(?1)" calls group 1; other kinds, such as "(?:" and "(?i)", pass.
        if (is_digit(kind)) return true;
    }
  }
  return false;
}

}  // namespace

// Has no destructor: ~Regex() must free both PCRE2 objects before deleting it.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;

  explicit Impl(pcre2_code* compiled) : code(compiled) {
    // A failure here is no error, since pcre2_match() then uses the interpreter.
    jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
  }
};

bool Match::has(std::size_t index) const {
  return index < spans_.size() && spans_[index].first != std::string_view::npos;
}

// An unmatched group and one that matched nothing both give an empty view; has() tells them apart.
// A span of 2 to 5 gives the 3 bytes from offset 2.
std::string_view Match::group(std::size_t index) const {
  if (!has(index)) return {};
  return subject_.substr(spans_[index].first, spans_[index].second - spans_[index].first);
}

Regex::Regex(std::string_view pattern) : impl_(nullptr) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   kCompileOptions, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    std::fprintf(stderr, "regex: cannot compile %.*s at %zu: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(),
                 static_cast<std::size_t>(error_offset), reinterpret_cast<char*>(message));
    std::abort();
  }
  impl_ = new Impl(code);
}

std::unique_ptr<Regex> Regex::compile_user(std::string_view pattern,
                                           const UserPatternLimits& limits) {
  // Refused before compiling, so PCRE2 never sees such a pattern.
  if (needs_backtracking(pattern)) return nullptr;
  pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
  if (compile_context == nullptr) return nullptr;
  // Nesting is limited during compilation, where deep parentheses cost stack; a pattern beyond it
  // fails to compile and gives null.
  pcre2_set_parens_nest_limit(compile_context, limits.nesting);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // Unlike in the constructor, "$" matches only at the very end, so "a$" finds nothing in "a\n".
  // \C is refused because it could split a UTF-8 character.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   kCompileOptions | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C,
                                   &error_code, &error_offset, compile_context);
  pcre2_compile_context_free(compile_context);
  if (code == nullptr) return nullptr;
  std::size_t size = 0;
  std::uint32_t backrefs = 0;
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  pcre2_pattern_info(code, PCRE2_INFO_BACKREFMAX, &backrefs);
  // Both values are known only after compiling. Back references such as \1 open no group, so the
  // scan above doesn't see them; the highest number used is 0 when there are none.
  if (size > limits.compiled_bytes || backrefs > 0) {
    // No Impl owns the code yet, so it is freed by hand.
    pcre2_code_free(code);
    return nullptr;
  }
  return std::unique_ptr<Regex>(new Regex(new Impl(code)));
}

Regex::~Regex() {
  pcre2_match_context_free(impl_->context);
  pcre2_code_free(impl_->code);
  delete impl_;
}

// Also gives nullopt when a limit is hit or memory runs out, so an empty result isn't proof that
// nothing matches. The whole subject is passed with an offset: \b sees the bytes before `start`,
// and "^" doesn't match there unless it is 0.
std::optional<Match> Regex::find(std::string_view subject, std::size_t start, bool anchored) const {
  // `start` may equal the size, so an empty match at the end can be found.
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  if (data == nullptr) return std::nullopt;
  const int rc =
      pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                  anchored ? PCRE2_ANCHORED : 0, data, impl_->context);
  std::optional<Match> result;
  // rc is the highest matched group plus one, with group 0 as the whole match; no match and errors
  // are negative.
  if (rc > 0) {
    Match match;
    match.subject_ = subject;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    match.spans_.reserve(pairs);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      const PCRE2_SIZE b = ovector[2 * i];
      const PCRE2_SIZE e = ovector[2 * i + 1];
      // Keeps one span per group, matched or not. For "(a)|(b)", subject "a" gives rc 2, so group
      // 2 lies past it; subject "b" gives rc 3 with group 1 unset.
      if (i >= static_cast<std::uint32_t>(rc) || b == PCRE2_UNSET) {
        match.spans_.emplace_back(std::string_view::npos, std::string_view::npos);
      } else {
        match.spans_.emplace_back(b, e);
      }
    }
    result = std::move(match);
  }
  pcre2_match_data_free(data);
  return result;
}

}  // namespace util::regex
