// One HTML tokenizer for every pass that reads markup without building a
// tree. It follows the tokenizer states of the HTML standard for text, tags,
// attributes, comments and raw text; the rarer paths (doctypes, CDATA, bogus
// and abrupt comments, a tag cut off by the end of the input, escaped script
// text) come out as tokens marked not `plain`, which such a pass hands to the
// tree builder instead. Every token, plain or not, spans what the standard's
// states give it, so a pass that only looks for tags may read past the rarer
// ones. Character references are left as written:
// decode_references reads the forms a pass can decode exactly. The tokenizer
// does not change the input stream (no NUL or CR handling), so a pass checks
// for those first. Views point into the input; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace html::tokenizer {

enum class TokenType { Text, StartTag, EndTag, Comment, Other };

struct RawAttribute {
  std::string_view name;   // as written; compare with equal_name
  std::string_view value;  // references not decoded; empty without a value
  bool duplicate = false;  // an earlier attribute has the same name (the tree keeps that one)
};

struct Token {
  TokenType type = TokenType::Text;
  std::size_t begin = 0;
  std::size_t end = 0;
  // Start and end tags: the name in ASCII lower case.
  std::string name;
  std::vector<RawAttribute> attributes;
  bool self_closing = false;
  // Text and comments: the characters (for a comment, between "<!--" and "-->").
  std::string_view data;
  // False on a path the tree builder treats in a way of its own (see above).
  bool plain = true;
  // A start or end tag that the end of the input cut off (not plain): the
  // tree builder drops it, so nothing after it counts.
  bool cut_off = false;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input) : s_(input) {}
  // The next token, or false at the end of the input.
  bool next(Token& token);
  // The text after the start tag just read is raw text up to "</name"
  // (script, style, iframe, …), as the tree builder switches the tokenizer;
  // without one it runs to the end of the input. Script text follows the
  // escaped states: "</script>" inside "<!--<script>" … "-->" does not end it.
  // An empty name cancels the switch.
  void raw_text_until(std::string_view lower_name) { raw_end_name_ = lower_name; }
  std::size_t position() const { return pos_; }
  std::string_view input() const { return s_; }
  // Whether "<![CDATA[" opens a CDATA section, as it does when the current
  // node is SVG or MathML; in HTML content it is a bogus comment.
  void allow_cdata(bool allowed) { cdata_ = allowed; }

 private:
  void read_tag(Token& token, std::size_t lt, bool end_tag);
  void read_markup_declaration(Token& token, std::size_t lt);
  void read_raw_text(Token& token);

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string raw_end_name_;
  bool cdata_ = false;
  std::unordered_set<std::string> seen_names_;  // attribute names of a long tag
};

// The tokens of body content, with the tokenizer switched as the tree builder
// switches it there: raw text after a script, style, textarea, title, xmp,
// iframe, noembed or noframes start tag, and all the rest after plaintext.
// (Inside svg, math and select the tree builder switches otherwise; this
// reader reads them as body content.) `input` must outlive the reader.
class BodyReader {
 public:
  explicit BodyReader(std::string_view input) : tokens_(input) {}
  // The next token, or false at the end of the input.
  bool next(Token& token);
  // The start tag just read opens no raw text after all: the pass replaced
  // its element, so what follows it is markup.
  void read_on_as_markup();
  std::string_view input() const { return tokens_.input(); }

 private:
  Tokenizer tokens_;
  bool plaintext_ = false;
  bool plaintext_read_ = false;
};

// Whether `html` holds "<name" or "</name" in any ASCII case: without one the
// tokenizer reads no tag of that name, so a pass looking for it may stop.
bool may_hold_tag(std::string_view html, std::string_view lower_name);

// Whether the tree builder's input stream would change characters of `text`
// before tokenizing: NUL, ill-formed UTF-8, and the controls and
// noncharacters it replaces with U+FFFD. (CR, which becomes LF, is not
// counted.) The repairs never start or end a token, but passes that write
// the tree's output without it leave such text to the tree builder.
bool needs_input_repair(std::string_view text);

// `html` with CR LF and lone CR turned into LF, as the input stream does
// before tokenizing.
std::string normalize_newlines(std::string_view html);

// Whether `a` is `lower` ignoring ASCII case.
bool equal_name(std::string_view a, std::string_view lower);

// Appends `raw` (text, or an attribute value when `attribute`) with its
// character references decoded as the tokenizer decodes them. False when one
// of them is of a form not followed here (a reference the short table lacks,
// a legacy form without ";", a numeric reference the tokenizer replaces):
// the caller then goes to the tree builder.
bool decode_references(std::string& out, std::string_view raw, bool attribute);

}  // namespace html::tokenizer
