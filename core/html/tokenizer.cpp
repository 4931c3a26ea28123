#include "core/html/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/util/utf8.h"
#include "core/util/util.h"

namespace html::tokenizer {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The tokenizer's white space; '\r' counts because the input stream turns it
// into '\n' first.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct NamedReference {
  std::string_view name;
  std::string_view value;
};

// The references feeds use most; any other name goes to the tree builder,
// which knows them all.
constexpr std::array kNamedReferences = {
    NamedReference{"amp", "&"},         NamedReference{"lt", "<"},
    NamedReference{"gt", ">"},          NamedReference{"quot", "\""},
    NamedReference{"apos", "'"},        NamedReference{"nbsp", "\u00A0"},
    NamedReference{"mdash", "\u2014"},  NamedReference{"ndash", "\u2013"},
    NamedReference{"hellip", "\u2026"}, NamedReference{"lsquo", "\u2018"},
    NamedReference{"rsquo", "\u2019"},  NamedReference{"ldquo", "\u201C"},
    NamedReference{"rdquo", "\u201D"},  NamedReference{"laquo", "\u00AB"},
    NamedReference{"raquo", "\u00BB"},  NamedReference{"copy", "\u00A9"},
    NamedReference{"reg", "\u00AE"},    NamedReference{"trade", "\u2122"},
    NamedReference{"middot", "\u00B7"}, NamedReference{"bull", "\u2022"},
    NamedReference{"deg", "\u00B0"},    NamedReference{"times", "\u00D7"},
    NamedReference{"euro", "\u20AC"},   NamedReference{"pound", "\u00A3"},
};

// The names the tokenizer also reads without ";"; a run of letters starting
// with one of them is decoded (in text) or not (in attributes, before "=" or
// a letter) by rules of their own.
constexpr std::array<std::string_view, 106> kLegacyNames = {
    "AElig",  "AMP",    "Aacute", "Acirc",  "Agrave", "Aring",  "Atilde", "Auml",   "COPY",
    "Ccedil", "ETH",    "Eacute", "Ecirc",  "Egrave", "Euml",   "GT",     "Iacute", "Icirc",
    "Igrave", "Iuml",   "LT",     "Ntilde", "Oacute", "Ocirc",  "Ograve", "Oslash", "Otilde",
    "Ouml",   "QUOT",   "REG",    "THORN",  "Uacute", "Ucirc",  "Ugrave", "Uuml",   "Yacute",
    "aacute", "acirc",  "acute",  "aelig",  "agrave", "amp",    "aring",  "atilde", "auml",
    "brvbar", "ccedil", "cedil",  "cent",   "copy",   "curren", "deg",    "divide", "eacute",
    "ecirc",  "egrave", "eth",    "euml",   "frac12", "frac14", "frac34", "gt",     "iacute",
    "icirc",  "iexcl",  "igrave", "iquest", "iuml",   "laquo",  "lt",     "macr",   "micro",
    "middot", "nbsp",   "not",    "ntilde", "oacute", "ocirc",  "ograve", "ordf",   "ordm",
    "oslash", "otilde", "ouml",   "para",   "plusmn", "pound",  "quot",   "raquo",  "reg",
    "sect",   "shy",    "sup1",   "sup2",   "sup3",   "szlig",  "thorn",  "times",  "uacute",
    "ucirc",  "ugrave", "uml",    "uuml",   "yacute", "yen",    "yuml"};

bool starts_with_legacy_name(std::string_view run) {
  return std::any_of(kLegacyNames.begin(), kLegacyNames.end(),
                     [run](std::string_view name) { return run.starts_with(name); });
}

// Code points a numeric reference yields unchanged; the rest (NUL, C1
// controls mapped through windows-1252, surrogates, noncharacters, out of
// range) are replaced by the tokenizer.
bool is_plain_code_point(std::uint32_t c) {
  if (c == 0x09 || c == 0x0A) return true;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return c <= 0x10FFFF;
}

// Whether `s` has "</name" at `at`, any ASCII case, followed by a character
// that ends a tag name (not the end of the input).
bool is_end_tag_at(std::string_view s, std::size_t at, std::string_view name) {
  if (s.compare(at, 2, "</") != 0 || at + 2 + name.size() >= s.size()) return false;
  if (!equal_name(s.substr(at + 2, name.size()), name)) return false;
  const char after = s[at + 2 + name.size()];
  return is_space(after) || after == '/' || after == '>';
}

// Where script text that starts at `from` ends: the "</script" that the
// script data states take for its end tag, or npos. After "<!--" the text is
// escaped, where "<script" starts a double-escaped run in which "</script"
// only returns to escaped; "-->" goes back to plain script data.
std::size_t script_text_end(std::string_view s, std::size_t from) {
  enum { kData, kEscaped, kDoubleEscaped } state = kData;
  std::size_t dashes = 0;  // the run of '-' just read, in the escaped states
  std::size_t i = from;
  while (i < s.size()) {
    if (state == kData) {
      i = s.find('<', i);
      if (i == std::string_view::npos) break;
      if (is_end_tag_at(s, i, "script")) return i;
      if (s.compare(i, 4, "<!--") == 0) {
        state = kEscaped;
        dashes = 2;  // "<!-->" ends the escape at once
        i += 4;
      } else {
        ++i;
      }
      continue;
    }
    const char c = s[i];
    if (c == '-') {
      ++dashes;
      ++i;
      continue;
    }
    if (c == '>' && dashes >= 2) {
      state = kData;
    } else if (c == '<' && state == kEscaped) {
      if (is_end_tag_at(s, i, "script")) return i;
      std::size_t run = i + 1;
      while (run < s.size() && is_alpha(s[run])) ++run;
      if (run < s.size() && run - i - 1 == 6 && equal_name(s.substr(i + 1, 6), "script") &&
          (is_space(s[run]) || s[run] == '/' || s[run] == '>'))
        state = kDoubleEscaped;
      dashes = 0;
      i = run;
      continue;
    } else if (c == '<' && is_end_tag_at(s, i, "script")) {
      state = kEscaped;  // double-escaped: back to escaped, not the end
      dashes = 0;
      i += 8;
      continue;
    }
    dashes = 0;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

bool may_hold_tag(std::string_view html, std::string_view lower_name) {
  for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
    std::size_t at = lt + 1;
    if (at < html.size() && html[at] == '/') ++at;
    if (at + lower_name.size() <= html.size() &&
        equal_name(html.substr(at, lower_name.size()), lower_name))
      return true;
  }
  return false;
}

bool needs_input_repair(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') return true;
    if (c == 0x7F) return true;
  }
  if (!util::utf8::is_valid(text)) return true;
  // C1 controls (U+0080..U+009F); U+FDD0..U+FDEF within "\xEF\xB7"; the
  // noncharacters ending a plane end in "\xBF\xBE" or "\xBF\xBF".
  for (std::size_t i = text.find('\xC2'); i != std::string_view::npos;
       i = text.find('\xC2', i + 1)) {
    const auto next = static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : 0);
    if (next >= 0x80 && next <= 0x9F) return true;
  }
  return text.find("\xEF\xB7") != std::string_view::npos ||
         text.find("\xBF\xBE") != std::string_view::npos ||
         text.find("\xBF\xBF") != std::string_view::npos;
}

std::string normalize_newlines(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '\r') {
      out.push_back(html[i]);
    } else {
      out.push_back('\n');
      if (i + 1 < html.size() && html[i + 1] == '\n') ++i;
    }
  }
  return out;
}

bool equal_name(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (util::ascii_lower(a[i]) != lower[i]) return false;
  return true;
}

bool decode_references(std::string& out, std::string_view raw, bool attribute) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      return true;
    }
    out.append(raw.substr(pos, amp - pos));
    std::size_t i = amp + 1;
    if (i < raw.size() && raw[i] == '#') {
      ++i;
      const bool hex = i < raw.size() && (raw[i] == 'x' || raw[i] == 'X');
      if (hex) ++i;
      const std::size_t digits_begin = i;
      std::uint32_t value = 0;
      while (i < raw.size() && (hex ? is_hex(raw[i]) : is_digit(raw[i])) && i - digits_begin < 8) {
        const char c = raw[i];
        const std::uint32_t digit = is_digit(c) ? c - '0' : (util::ascii_lower(c) - 'a' + 10);
        value = value * (hex ? 16 : 10) + digit;
        ++i;
      }
      if (i == digits_begin || i >= raw.size() || raw[i] != ';' || !is_plain_code_point(value))
        return false;
      util::utf8::append(out, value);
      pos = i + 1;
      continue;
    }
    if (i >= raw.size() || !is_alnum(raw[i])) {
      out.push_back('&');  // not a reference
      pos = i;
      continue;
    }
    while (i < raw.size() && is_alnum(raw[i])) ++i;
    const std::string_view run = raw.substr(amp + 1, i - amp - 1);
    if (i < raw.size() && raw[i] == ';') {
      const auto found = std::find_if(kNamedReferences.begin(), kNamedReferences.end(),
                                      [run](const NamedReference& r) { return r.name == run; });
      if (found == kNamedReferences.end()) return false;
      out.append(found->value);
      pos = i + 1;
      continue;
    }
    // No ";": only a run that no legacy name begins is certainly left as it
    // is ("&b=2" in an address).
    if (starts_with_legacy_name(run)) return false;
    (void)attribute;
    out.push_back('&');
    out.append(run);
    pos = i;
  }
  return true;
}

bool Tokenizer::next(Token& token) {
  token.name.clear();
  token.attributes.clear();
  token.self_closing = false;
  token.data = {};
  token.plain = true;
  token.cut_off = false;
  token.begin = pos_;
  if (pos_ >= s_.size()) {
    raw_end_name_.clear();
    return false;
  }
  if (!raw_end_name_.empty()) {
    read_raw_text(token);
    return true;
  }
  // Data state: text runs to a '<' that opens a tag, a comment or another
  // markup declaration; any other '<' is text.
  std::size_t i = pos_;
  while (true) {
    const std::size_t lt = s_.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= s_.size()) {  // "<" at the very end is text
      i = s_.size();
      break;
    }
    const char c = s_[lt + 1];
    if (is_alpha(c) || c == '/' || c == '!' || c == '?') {
      i = lt;
      break;
    }
    i = lt + 1;
  }
  if (i > pos_) {
    token.type = TokenType::Text;
    token.data = s_.substr(pos_, i - pos_);
    token.end = pos_ = i;
    return true;
  }
  const std::size_t lt = pos_;
  const char c = s_[lt + 1];
  if (is_alpha(c)) {
    read_tag(token, lt, false);
  } else if (c == '/') {
    if (lt + 2 < s_.size() && is_alpha(s_[lt + 2])) {
      read_tag(token, lt, true);
    } else {
      // "</>" is dropped, "</" at the end is text, anything else a bogus comment.
      token.type = TokenType::Other;
      token.plain = false;
      const std::size_t gt = s_.find('>', lt + 2);
      token.end = pos_ = gt == std::string_view::npos ? s_.size() : gt + 1;
    }
  } else if (c == '!') {
    read_markup_declaration(token, lt);
  } else {  // '?': a bogus comment
    token.type = TokenType::Other;
    token.plain = false;
    const std::size_t gt = s_.find('>', lt + 2);
    token.end = pos_ = gt == std::string_view::npos ? s_.size() : gt + 1;
  }
  return true;
}

void Tokenizer::read_tag(Token& token, std::size_t lt, bool end_tag) {
  token.type = end_tag ? TokenType::EndTag : TokenType::StartTag;
  std::size_t i = lt + (end_tag ? 2 : 1);
  const std::size_t n = s_.size();
  // Tag name state.
  const std::size_t name_begin_at = i;
  bool upper = false;
  while (i < n && !is_space(s_[i]) && s_[i] != '/' && s_[i] != '>') {
    upper = upper || (s_[i] >= 'A' && s_[i] <= 'Z');
    ++i;
  }
  token.name.assign(s_.substr(name_begin_at, i - name_begin_at));
  if (upper)
    for (char& c : token.name) c = util::ascii_lower(c);
  enum {
    kBeforeName,
    kName,
    kAfterName,
    kBeforeValue,
    kAfterQuoted,
    kSelfClosing
  } state = kBeforeName;
  std::size_t name_begin = 0;
  // Beyond a few attributes the names seen are kept in a set, so that a tag
  // with thousands of them costs no more than its length.
  constexpr std::size_t kScanned = 16;
  seen_names_.clear();
  const auto finish_name = [&](std::size_t name_end) {
    RawAttribute attribute;
    attribute.name = s_.substr(name_begin, name_end - name_begin);
    const auto same = [](char a, char b) { return util::ascii_lower(a) == util::ascii_lower(b); };
    if (token.attributes.size() < kScanned) {
      for (const RawAttribute& earlier : token.attributes) {
        if (earlier.name.size() == attribute.name.size() &&
            std::equal(earlier.name.begin(), earlier.name.end(), attribute.name.begin(), same)) {
          attribute.duplicate = true;
          break;
        }
      }
    } else {
      if (seen_names_.empty())
        for (const RawAttribute& earlier : token.attributes)
          seen_names_.insert(util::ascii_lower(earlier.name));
      attribute.duplicate = !seen_names_.insert(util::ascii_lower(attribute.name)).second;
    }
    token.attributes.push_back(attribute);
  };
  while (i < n) {
    const char c = s_[i];
    switch (state) {
      case kBeforeName:
        if (is_space(c)) {
          ++i;
        } else if (c == '/' || c == '>') {
          state = kAfterName;
        } else {
          // '=' here starts the name (a parse error the tree ignores).
          name_begin = i++;
          state = kName;
        }
        break;
      case kName:
        if (is_space(c) || c == '/' || c == '>') {
          finish_name(i);
          state = kAfterName;
        } else if (c == '=') {
          finish_name(i);
          ++i;
          state = kBeforeValue;
        } else {
          ++i;
        }
        break;
      case kAfterName:
        if (is_space(c)) {
          ++i;
        } else if (c == '/') {
          ++i;
          state = kSelfClosing;
        } else if (c == '=') {
          ++i;
          state = kBeforeValue;
        } else if (c == '>') {
          token.end = pos_ = i + 1;
          return;
        } else {
          name_begin = i++;
          state = kName;
        }
        break;
      case kBeforeValue:
        if (is_space(c)) {
          ++i;
        } else if (c == '"' || c == '\'') {
          const std::size_t close = s_.find(c, i + 1);
          if (close == std::string_view::npos) {
            i = n;
            break;
          }
          token.attributes.back().value = s_.substr(i + 1, close - i - 1);
          i = close + 1;
          state = kAfterQuoted;
        } else if (c == '>') {
          token.end = pos_ = i + 1;
          return;
        } else {
          std::size_t value_end = i;
          while (value_end < n && !is_space(s_[value_end]) && s_[value_end] != '>') ++value_end;
          token.attributes.back().value = s_.substr(i, value_end - i);
          i = value_end;
          state = kBeforeName;
        }
        break;
      case kAfterQuoted:
        if (is_space(c)) {
          ++i;
          state = kBeforeName;
        } else if (c == '/') {
          ++i;
          state = kSelfClosing;
        } else if (c == '>') {
          token.end = pos_ = i + 1;
          return;
        } else {
          state = kBeforeName;  // missing white space: the next name starts here
        }
        break;
      case kSelfClosing:
        if (c == '>') {
          token.self_closing = true;
          token.end = pos_ = i + 1;
          return;
        }
        state = kBeforeName;
        break;
    }
  }
  // The input ended inside the tag: the tokenizer drops it.
  token.type = TokenType::Other;
  token.plain = false;
  token.cut_off = true;
  token.end = pos_ = n;
}

void Tokenizer::read_markup_declaration(Token& token, std::size_t lt) {
  token.type = TokenType::Other;
  token.plain = false;
  if (s_.compare(lt, 4, "<!--") == 0) {
    const std::size_t body = lt + 4;
    token.type = TokenType::Comment;
    // "<!-->" and "<!--->" end at once.
    if (s_.compare(body, 1, ">") == 0) {
      token.end = pos_ = body + 1;
      return;
    }
    if (s_.compare(body, 2, "->") == 0) {
      token.end = pos_ = body + 2;
      return;
    }
    // The comment ends at the first "--" followed by ">" or "!>".
    for (std::size_t d = s_.find("--", body); d != std::string_view::npos;
         d = s_.find("--", d + 1)) {
      if (s_.compare(d + 2, 1, ">") == 0) {
        token.end = pos_ = d + 3;
        token.data = s_.substr(body, d - body);
        // "--!" inside is a parse error the tree builder reads its own way.
        token.plain = token.data.find("--!") == std::string_view::npos;
        return;
      }
      if (s_.compare(d + 2, 2, "!>") == 0) {
        token.end = pos_ = d + 4;
        return;
      }
    }
    token.end = pos_ = s_.size();
    return;
  }
  if (cdata_ && s_.compare(lt, 9, "<![CDATA[") == 0) {
    const std::size_t close = s_.find("]]>", lt + 9);
    token.end = pos_ = close == std::string_view::npos ? s_.size() : close + 3;
    return;
  }
  // Doctypes, CDATA in HTML content and bogus comments run to the next '>'.
  const std::size_t gt = s_.find('>', lt + 2);
  token.end = pos_ = gt == std::string_view::npos ? s_.size() : gt + 1;
}

void Tokenizer::read_raw_text(Token& token) {
  token.type = TokenType::Text;
  const std::string_view name = raw_end_name_;
  std::size_t end = std::string_view::npos;
  if (name == "script") {
    end = script_text_end(s_, pos_);
  } else {
    for (std::size_t i = s_.find("</", pos_); i != std::string_view::npos;
         i = s_.find("</", i + 2)) {
      if (is_end_tag_at(s_, i, name)) {
        end = i;
        break;
      }
    }
  }
  if (end == std::string_view::npos) end = s_.size();  // the element ends with the input
  token.data = s_.substr(pos_, end - pos_);
  // The escaped states are exact here, but the passes that write what they
  // read leave such script to the tree builder.
  if (name == "script" && token.data.find("<!--") != std::string_view::npos) token.plain = false;
  token.end = pos_ = end;
  raw_end_name_.clear();
}

bool BodyReader::next(Token& token) {
  if (plaintext_) {
    // Nothing ends plaintext: the rest is one text token.
    if (plaintext_read_) return false;
    const std::string_view s = tokens_.input();
    token.type = TokenType::Text;
    token.begin = tokens_.position();
    token.end = s.size();
    token.name.clear();
    token.attributes.clear();
    token.self_closing = false;
    token.data = s.substr(token.begin);
    token.plain = true;
    token.cut_off = false;
    plaintext_read_ = true;
    return token.begin < token.end;
  }
  if (!tokens_.next(token)) return false;
  if (token.type != TokenType::StartTag) return true;
  const std::string& n = token.name;
  if (n == "plaintext") {
    plaintext_ = true;
  } else if (n == "script" || n == "style" || n == "textarea" || n == "title" || n == "xmp" ||
             n == "iframe" || n == "noembed" || n == "noframes") {
    tokens_.raw_text_until(n);
  }
  return true;
}

void BodyReader::read_on_as_markup() {
  plaintext_ = false;
  tokens_.raw_text_until({});
}

}  // namespace html::tokenizer
