/*
 * Checks the HTML tokenizer by flattening its token stream into one line of text and comparing
 * that with a table of expected lines. The helper tokens_of drives a BodyReader and also proves
 * that the tokens tile the input. The other two tests look at tokens directly: one at duplicate
 * flags in a tag with many attributes, the other at where script text ends, compared with the tree
 * html::dom::parse_fragment builds from the same input.
 */
#include "core/html/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/html/dom.h"

namespace core_html_tokenizer_test {

namespace {

using html::tokenizer::BodyReader;
using html::tokenizer::Token;
using html::tokenizer::TokenType;

// The token stream of body content in one line: T[text], <name a=[v] b*=[dup]/>,
// </name>, C[comment], O[other as written]; "!" marks a token that is not plain.
// The tokens must cover the input from end to end, one after another.
std::string tokens_of(std::string_view input) {
  BodyReader reader(input);
  Token token;
  std::string out;
  std::size_t at = 0;
  while (reader.next(token)) {
    // Each token must begin where the previous one ended, so markup that is skipped or read twice
    // fails here even if the printed line looks right.
    EXPECT_EQ(token.begin, at) << "a gap or overlap before token " << out.size();
    at = token.end;
    if (!out.empty()) out += ' ';
    switch (token.type) {
      case TokenType::Text:
        out.append("T[").append(token.data).append("]");
        break;
      case TokenType::StartTag:
      case TokenType::EndTag:
        out.append(token.type == TokenType::StartTag ? "<" : "</").append(token.name);
        for (const auto& attribute : token.attributes) {
          // Duplicates stay in the list and are only flagged: "<p id=1 ID=2>" prints as "<p id=[1]
          // ID*=[2]>". Attribute names keep the case they were written in, while tag names come
          // out in lower case.
          out.append(" ").append(attribute.name).append(attribute.duplicate ? "*" : "");
          out.append("=[").append(attribute.value).append("]");
        }
        out.append(token.self_closing ? "/>" : ">");
        break;
      case TokenType::Comment:
        out.append("C[").append(token.data).append("]");
        break;
      case TokenType::Other:
        // Other tokens are printed from their range in the input, so these rows check begin and
        // end rather than data.
        out.append("O[").append(input.substr(token.begin, token.end - token.begin)).append("]");
        break;
    }
    if (!token.plain) out += '!';
    // A "~" marks a token cut off by the end of input. An unfinished tag such as "</b c" gets it;
    // an unclosed comment or a lone "</" gets just the "!".
    if (token.cut_off) out += '~';
  }
  EXPECT_EQ(at, input.size());
  return out;
}

TEST(TokenizerTest, TokensFollowTheStandardsStates) {
  struct Row {
    const char* name;
    const char* input;
    const char* tokens;
  };
  // In "<img src=a/>" the slash belongs to the unquoted value, giving "a/" and no self-closing
  // flag, whereas after the quoted value in "<img src="a"/>" it does close the tag.
  const Row rows[] = {
      {"quoted and unquoted values", R"(<a href="x>y" title='q"' data=z>t</a>)",
       R"(<a href=[x>y] title=[q"] data=[z]> T[t] </a>)"},
      {"duplicate and empty attributes", "<p id=1 ID=2 class b=\"1\"c=2>",
       "<p id=[1] ID*=[2] class=[] b=[1] c=[2]>"},
      {"self-closing, not an unquoted slash", R"(<br/><img src=a/><img src="a"/>)",
       "<br/> <img src=[a/]> <img src=[a]/>"},
      {"end tag with attributes", "</p class=x >", "</p class=[x]>"},
      {"a < that opens nothing is text", "1 < 2 <3 <", "T[1 < 2 <3 <]"},
      {"comments", "a<!--x-->b<!---->", "T[a] C[x] T[b] C[]"},
      {"raw text ends at its end tag in any case", "<script>a</b></SCRIPT >b",
       "<script> T[a</b>] </script> T[b]"},
      {"textarea holds no tags", "<TEXTAREA><p></textareax></textarea>",
       "<textarea> T[<p></textareax>] </textarea>"},
      {"raw text without an end runs to the end", "<style>x</style", "<style> T[x</style]"},
      {"plaintext never ends", "<plaintext><b></plaintext>", "<plaintext> T[<b></plaintext>]"},
      {"escaped script", "<script><!--x</script>y", "<script> T[<!--x]! </script> T[y]"},
      {"double-escaped script skips an end tag", "<script><!--<script>a</script>b--></script>c",
       "<script> T[<!--<script>a</script>b-->]! </script> T[c]"},
      {"the end tag after a double escape", "<script><!--<script></script></script>x",
       "<script> T[<!--<script></script>]! </script> T[x]"},
      // The rarer paths.
      {"doctype", "<!DOCTYPE html>a", "O[<!DOCTYPE html>]! T[a]"},
      {"processing instruction", "<?xml x?>", "O[<?xml x?>]!"},
      {"cdata in html is a bogus comment", "<![CDATA[x>y]]>", "O[<![CDATA[x>]! T[y]]>]"},
      {"abrupt comment", "<!-->x", "C[]! T[x]"},
      {"comment with --!", "<!--a--!b-->c", "C[a--!b]! T[c]"},
      {"unclosed comment", "<!--a", "C[]!"},
      {"end tags without a name", "a</>b</ x>", "T[a] O[</>]! T[b] O[</ x>]!"},
      {"tag cut off by the end", R"(<img src="a>b)", R"(O[<img src="a>b]!~)"},
      {"end tag cut off by the end", "a</b c", "T[a] O[</b c]!~"},
      {"</ at the end", "a</", "T[a] O[</]!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tokens_of(row.input), row.tokens);
  }
}

// Past the first few attributes duplicates are found another way; they must
// be found all the same, in any case, and only they.
TEST(TokenizerTest, DuplicatesAmongManyAttributes) {
  std::string tag = "<p";
  for (int i = 0; i < 40; ++i) tag += " a" + std::to_string(i) + "=1";
  // The tag now has 40 + 4 = 44 attributes. A3, a17 and a3 at indexes 40, 41 and 43 repeat earlier
  // names, while a40 at index 42 is new although it shares a prefix with a4.
  tag += " A3=2 a17=3 a40=4 a3=5>";
  html::tokenizer::Tokenizer tokens(tag);
  Token token;
  ASSERT_TRUE(tokens.next(token));
  ASSERT_EQ(token.attributes.size(), 44u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_FALSE(token.attributes[i].duplicate) << i;
  EXPECT_TRUE(token.attributes[40].duplicate);
  EXPECT_TRUE(token.attributes[41].duplicate);
  EXPECT_FALSE(token.attributes[42].duplicate);
  EXPECT_TRUE(token.attributes[43].duplicate);
}

// The script states decide where passes stop reading markup, so their end
// must be the tree builder's.
TEST(TokenizerTest, ScriptTextEndsWhereTheTreeBuilderEndsIt) {
  // Near misses of the double-escaped state: "<!-->" leaves the escape at once, so the "<script>"
  // after it is plain text and the next "</script>" ends the element. "<scripts>" does not enter
  // the state, but "<script/" does, until "-->" leaves it.
  const char* const inputs[] = {
      "<script>a</script>",
      "<script><!--a</script>",
      "<script><!--<script>a</script>b--></script>",
      "<script><!--<script></script></script>",
      "<script><!--><script></script>",
      "<script><!--<SCRIPT>-->a</script>",
      "<script><!--<scripts></script>",
      "<script><!-- --!> <script> </script>",
      "<script><!--<script/--></script>",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    BodyReader reader(input);
    Token start;
    Token text;
    ASSERT_TRUE(reader.next(start));
    ASSERT_TRUE(reader.next(text));
    html::dom::Document fragment = html::dom::parse_fragment(input);
    const html::dom::Node* script = fragment.root().first_child();
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(text.data, script->text_content());
  }
}

}  // namespace

}  // namespace core_html_tokenizer_test
