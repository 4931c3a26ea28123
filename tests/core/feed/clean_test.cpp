/*
 * Checks the two steps that make a downloaded feed fit for an XML parser: turning its bytes into
 * UTF-8, and repairing markup that HTML tolerates but XML does not. For decoding, the tests fix
 * which source of the encoding wins and how labels and detector answers map to encodings. For
 * repair, they fix what is rewritten, what is dropped and what must stay untouched. Most tests are
 * tables whose rows carry a name, which SCOPED_TRACE prints when a row fails.
 */
#include "core/feed/clean.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/paths.h"

namespace core_feed_clean_test {

namespace {

using feed::clean::decode_to_utf8;
using feed::clean::fix_entities;

// "中文" in GBK and the same text in UTF-8.
const std::string kGbkZhongWen = "\xD6\xD0\xCE\xC4";
const std::string kZhongWen = "\u4E2D\u6587";

// An absent content_type stands for a response without that header, which is passed on as no value
// instead of an empty string.
struct DecodeCase {
  const char* name;
  std::string body;
  std::optional<std::string> content_type;
  std::string expected;
};

TEST(DecodeToUtf8Test, ChoosesEncodingByMarkHeaderDeclarationAndDetection) {
  // The expected texts keep this declaration unchanged: decoding converts the bytes but leaves the
  // stated encoding as it was. Rewriting it is the work of fix_entities.
  const std::string xml_gb2312 = "<?xml version='1.0' encoding='gb2312'?><a>";
  // The rows follow the order of precedence: a byte order mark, then the header, then the XML
  // declaration, then detection. A label that is empty or unknown does not end the search in the
  // header; the next charset is tried. The UTF-16 bodies are built with an explicit length of 8
  // because they contain zero bytes, at which a plain literal would be cut short. With iso-2022-kr
  // the whole body becomes a single replacement character.
  const DecodeCase cases[] = {
      {"utf-8 mark beats a GBK header", "\xEF\xBB\xBF" + kZhongWen, "text/xml; charset=GBK",
       kZhongWen},
      {"utf-16le mark beats header and declaration", std::string("\xFF\xFE<\0a\0>\0", 8),
       "text/xml; charset=utf-8", "<a>"},
      {"utf-16be mark", std::string("\xFE\xFF\0<\0a\0>", 8), std::nullopt, "<a>"},
      {"quoted capital charset", kGbkZhongWen, "text/xml; CHARSET=\"GB2312\"", kZhongWen},
      {"unknown label then a known one", kGbkZhongWen, "text/xml; charset=nonsense; charset=gbk",
       kZhongWen},
      {"empty label passed over", kGbkZhongWen, "text/xml; charset=; charset='gbk'", kZhongWen},
      {"latin1 is windows-1252", "caf\xE9 \x80", "text/plain; charset=latin1", "caf\u00E9 \u20AC"},
      {"declaration after white space, single quotes", "  \n" + xml_gb2312 + kGbkZhongWen,
       "text/xml", "  \n" + xml_gb2312 + kZhongWen},
      {"declaration read when header has no charset", xml_gb2312 + kGbkZhongWen, std::nullopt,
       xml_gb2312 + kZhongWen},
      {"valid utf-8 without any label", "plain ascii and " + kZhongWen, std::nullopt,
       "plain ascii and " + kZhongWen},
      {"empty body", "", std::nullopt, ""},
      {"malformed utf-8 becomes replacement",
       "a\xFF"
       "b\xC3",
       "text/xml; charset=utf-8",
       "a\uFFFD"
       "b\uFFFD"},
      {"malformed gbk becomes replacement", "\xD6\xD0\x81", "text/xml; charset=gbk",
       "\u4E2D\uFFFD"},
      {"replacement encoding", "abc", "text/html; charset=iso-2022-kr", "\uFFFD"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> type;
    // The view points into the row, which lives as long as the loop, so no copy is needed.
    if (c.content_type) type = *c.content_type;
    EXPECT_EQ(decode_to_utf8(c.body, type), c.expected);
  }
}

// The encoding given straight: no mark, header or declaration in the body
// chooses another, and bytes like a mark are the encoding's characters.
TEST(DecodeFromTest, TheGivenEncodingDecidesAlone) {
  // The literals are split after escapes such as \xFE because a hex escape takes in as many hex
  // digits as follow, and the letter a would be read as part of it. Unlike decode_to_utf8, this
  // function keeps a byte order mark: in UTF-8 and UTF-16LE it comes out as U+FEFF, in
  // windows-1252 as two or three ordinary letters or signs.
  const struct {
    const char* name;
    std::string body;
    const char* encoding;
    std::string expected;
  } rows[] = {
      {"GBK", kGbkZhongWen, "GBK", kZhongWen},
      {"UTF-16LE mark bytes in windows-1252",
       "\xFF\xFE"
       "a",
       "windows-1252",
       "\u00FF\u00FE"
       "a"},
      {"a UTF-8 mark is a character",
       "\xEF\xBB\xBF"
       "x",
       "UTF-8",
       "\uFEFF"
       "x"},
      {"a UTF-16LE mark is a character",
       std::string("\xFF\xFE"
                   "a\0",
                   4),
       "UTF-16LE",
       "\uFEFF"
       "a"},
      {"a declaration names nothing", "<?xml version='1.0' encoding='gbk'?>" + kGbkZhongWen,
       "windows-1252", "<?xml version='1.0' encoding='gbk'?>\u00D6\u00D0\u00CE\u00C4"},
      {"malformed becomes replacement", "\xD6\xD0\x81", "GBK", "\u4E2D\uFFFD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(feed::clean::decode_from(row.body, row.encoding), row.expected);
  }
}

TEST(DecodeToUtf8Test, DeclarationsOutOfReachOrUnquotedFallToDetection) {
  // Detection must not take these for GBK on the declaration's word alone; a
  // windows-1252 body is what they hold.
  std::string far = std::string(600, ' ') + "<?xml version='1.0' encoding='gb2312'?>caf\xE9";
  // In windows-1252 the final E9 is an accented e. In GBK it would be a lead byte with nothing
  // after it and become a replacement character, so the ending shows which encoding was used.
  std::string unquoted = "<?xml version=1.0 encoding=gb2312 ?>caf\xE9";
  for (const std::string& body : {far, unquoted}) {
    std::string decoded = decode_to_utf8(body, std::nullopt);
    EXPECT_TRUE(decoded.ends_with("caf\u00E9")) << decoded;
  }
}

TEST(DecodeToUtf8Test, DetectsALongGbkBodyWithoutLabels) {
  std::string body;
  // Each round adds 24 bytes, giving 960 in all, since statistical detection needs a fair amount
  // of text to settle on an answer.
  for (int i = 0; i < 40; ++i) {
    body +=
        "\xBD\xAD\xC4\xCF\xB2\xE8\xBB\xB0\xA3\xAC\xC1\xFA\xBE\xAE\xD0\xC2\xB2\xE8\xC9\xCF"
        "\xCA\xD0\xA1\xA3";  // 江南茶话，龙井新茶上市。
  }
  std::string decoded = decode_to_utf8(body, std::nullopt);
  EXPECT_TRUE(decoded.starts_with("\u6C5F\u5357\u8336\u8BDD")) << decoded.substr(0, 40);
}

TEST(EncodingForLabelTest, FollowsTheBrowserLabels) {
  // White space around a label is trimmed and case is ignored. The result is the name of the
  // encoding that browsers use for the label, which may be a wider one: gb2312 gives GBK and
  // us-ascii gives windows-1252. Plain utf-16 means little-endian.
  EXPECT_EQ(feed::clean::encoding_for_label(" GB2312\t"), "GBK");
  EXPECT_EQ(feed::clean::encoding_for_label("x-sjis"), "Shift_JIS");
  EXPECT_EQ(feed::clean::encoding_for_label("us-ascii"), "windows-1252");
  EXPECT_EQ(feed::clean::encoding_for_label("utf-16"), "UTF-16LE");
  EXPECT_EQ(feed::clean::encoding_for_label("utf-7"), std::nullopt);
  EXPECT_EQ(feed::clean::encoding_for_label(""), std::nullopt);
}

// Every name uchardet answers with. Its names are iconv's, not browser labels:
// each must still come out as an encoding we decode, or as none (UTF-8).
TEST(EncodingForDetectedTest, EveryDetectorAnswerHasItsEncoding) {
  // Some answers map to a superset, as ISO-8859-9 does to windows-1254 and TIS-620 to windows-874.
  // An empty value means that the answer gives no encoding, even where the name looks familiar, as
  // with ISO-2022-KR. The last rows cover lower case and names the table of answers does not hold.
  const struct {
    const char* answer;
    std::optional<std::string_view> encoding;
  } cases[] = {
      {"ASCII", "windows-1252"},
      {"UTF-8", "UTF-8"},
      {"UTF-16", "UTF-16LE"},
      {"UTF-16BE", "UTF-16BE"},
      {"UTF-16LE", "UTF-16LE"},
      {"UTF-32", "UTF-32"},
      {"UTF-32BE", "UTF-32BE"},
      {"UTF-32LE", "UTF-32LE"},
      {"X-ISO-10646-UCS-4-3412", std::nullopt},
      {"X-ISO-10646-UCS-4-2143", std::nullopt},
      {"BIG5", "Big5"},
      {"EUC-TW", "EUC-TW"},
      {"GB18030", "gb18030"},
      {"HZ-GB-2312", std::nullopt},
      {"ISO-2022-CN", std::nullopt},
      {"ISO-2022-KR", std::nullopt},
      {"ISO-2022-JP", "ISO-2022-JP"},
      {"EUC-JP", "EUC-JP"},
      {"SHIFT_JIS", "Shift_JIS"},
      {"EUC-KR", "EUC-KR"},
      {"UHC", "EUC-KR"},
      {"IBM852", "IBM852"},
      {"IBM855", "IBM855"},
      {"IBM866", "IBM866"},
      {"ISO-8859-1", "windows-1252"},
      {"ISO-8859-2", "ISO-8859-2"},
      {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"},
      {"ISO-8859-5", "ISO-8859-5"},
      {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"},
      {"ISO-8859-8", "ISO-8859-8"},
      {"ISO-8859-9", "windows-1254"},
      {"ISO-8859-10", "ISO-8859-10"},
      {"ISO-8859-11", "windows-874"},
      {"ISO-8859-13", "ISO-8859-13"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"ISO-8859-16", "ISO-8859-16"},
      {"KOI8-R", "KOI8-R"},
      {"MAC-CENTRALEUROPE", "x-mac-ce"},
      {"MAC-CYRILLIC", "x-mac-cyrillic"},
      {"TIS-620", "windows-874"},
      {"VISCII", std::nullopt},
      {"WINDOWS-1250", "windows-1250"},
      {"WINDOWS-1251", "windows-1251"},
      {"WINDOWS-1252", "windows-1252"},
      {"WINDOWS-1253", "windows-1253"},
      {"WINDOWS-1254", "windows-1254"},
      {"WINDOWS-1255", "windows-1255"},
      {"WINDOWS-1256", "windows-1256"},
      {"WINDOWS-1257", "windows-1257"},
      {"WINDOWS-1258", "windows-1258"},
      {"uhc", "EUC-KR"},     // case does not matter
      {"KOI8-U", "KOI8-U"},  // not in the table: read as a label
      {"GEORGIAN-ACADEMY", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto encoding = feed::clean::encoding_for_detected(c.answer);
    EXPECT_EQ(encoding, c.encoding);
    // Each is a browser encoding, or one ICU decodes by that name.
    if (encoding && feed::clean::encoding_for_label(*encoding) != *encoding) {
      // Reached by names the label lookup does not return unchanged, UTF-32 for instance. The copy
      // into a std::string supplies the terminating zero that a string_view does not promise.
      EXPECT_NE(feed::clean::open_converter(std::string(*encoding).c_str()), nullptr);
    }
  }
}

// uchardet calls an EUC-KR body "UHC", which is no browser label: the body
// came out as UTF-8 with nearly every character replaced.
TEST(DecodeToUtf8Test, UndeclaredKoreanIsDecodedAsEucKr) {
  std::ifstream in(testing_support::fixtures_dir() + "/feeds/rss_euc_kr_undeclared.xml",
                   std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  // A fixture that could not be read would leave the body empty, and the search for replacement
  // characters below would then find none and pass.
  ASSERT_FALSE(body.str().empty());
  const std::string decoded = decode_to_utf8(body.str(), std::nullopt);
  // No replacement character may appear, but a wrong encoding could also give valid yet different
  // letters. The known phrase looked for next rules that out.
  EXPECT_EQ(decoded.find("�"), std::string::npos);
  EXPECT_NE(decoded.find("한강 공원의 가을 아침"),
            std::string::npos);  // 한강 공원의 가을 아침
}

struct RepairCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(FixEntitiesTest, RepairsDocumentsWrittenWithHtmlHabits) {
  // Leading white space is removed only together with a rewrite of the declaration, because XML
  // allows nothing before it; when the rewrite does not apply, the space stays. Entity names are
  // case-sensitive, so &COPY; is not in the table and is escaped. A semicolon counts only when it
  // is near: in "&b c d e f g h;" it stands 14 characters after the ampersand, so the ampersand is
  // treated as bare. The explicit length of 16 keeps the text past its zero byte.
  const RepairCase cases[] = {
      {"declaration names utf-8",
       "<?xml version=\"1.0\" encoding=\"GB2312\" standalone=\"yes\"?><a/>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a/>"},
      {"leading white space goes with the rewrite", " \n<?xml version='1.0' encoding='gbk'?><a/>",
       "<?xml version='1.0' encoding='UTF-8'?><a/>"},
      {"space after = stops the rewrite", " <?xml version='1.0' encoding= 'gbk'?><a/>",
       " <?xml version='1.0' encoding= 'gbk'?><a/>"},
      {"forbidden characters vanish", std::string("a\vb\fc\0d\uFFFFe\x7F\U0001F600", 16),
       "abcde\x7F\U0001F600"},
      {"forbidden runs at both ends",
       "\x01\x02"
       "a\uFFFEb\uFFFE\uFFFF",
       "ab"},
      {"other characters led by EF stay", "\uFEFF\uFFFD\uFFFC", "\uFEFF\uFFFD\uFFFC"},
      {"table entities become numeric", "&nbsp;&copy;&hellip;&middot;&raquo;",
       "&#160;&#169;&#8230;&#183;&#187;"},
      {"xml and numeric references stay", "&lt;&gt;&amp;&quot;&apos;&#233;&#xE9;&#XaB;",
       "&lt;&gt;&amp;&quot;&apos;&#233;&#xE9;&#XaB;"},
      {"other names are escaped", "&eacute; &COPY; &#; &#x; &#12a;",
       "&amp;eacute; &amp;COPY; &amp;#; &amp;#x; &amp;#12a;"},
      {"bare ampersand", "salt & pepper", "salt &amp; pepper"},
      {"semicolon too far away", "a &b c d e f g h; &lt;", "a &amp;b c d e f g h; &lt;"},
      {"far semicolon ends a later reference", "x & 123456789 &copy;", "x &amp; 123456789 &#169;"},
      {"no ampersand, no change", "<p>plain</p>", "<p>plain</p>"},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fix_entities(c.input), c.expected);
  }
}

TEST(FixEntitiesTest, AmpersandBeforeAnotherReferenceIsEscapedAlone) {
  // The nearest semicolon after the first ampersand belongs to &copy;. The second ampersand in
  // between shows that the first starts no reference, so it alone is escaped and &copy; is still
  // converted.
  EXPECT_EQ(fix_entities("Q&A &copy; 2024"), "Q&amp;A &#169; 2024");
  EXPECT_EQ(fix_entities("R&D&nbsp;lab"), "R&amp;D&#160;lab");
  EXPECT_EQ(fix_entities("a&&&lt;"), "a&amp;&amp;&lt;");
}

TEST(FixEntitiesTest, NumericReferencesToForbiddenCharactersAreDropped) {
  // These references are well formed but name characters XML 1.0 does not allow, so a parser would
  // reject the document. They are removed whole, with no replacement left behind. Tab, line feed
  // and U+10FFFF, the highest code point, are allowed and keep their original spelling.
  const RepairCase cases[] = {
      {"escape", "a&#x1B;b", "ab"},
      {"nul", "a&#0;b", "ab"},
      {"decimal control", "a&#27;b", "ab"},
      {"surrogate", "a&#xD800;b", "ab"},
      {"noncharacter", "a&#xFFFE;b", "ab"},
      {"beyond unicode", "a&#x110000;b&#999999999;c", "abc"},
      {"allowed ones stay", "&#9;&#xA;&#x10FFFF;&#x1F600;", "&#9;&#xA;&#x10FFFF;&#x1F600;"},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fix_entities(c.input), c.expected);
  }
}

TEST(FixEntitiesTest, CdataSectionsAreLeftAsTheyAre) {
  // References have no meaning inside CDATA, so escaping an ampersand there would put "&amp;" into
  // the visible text. Even &#0; stays, being plain characters in that place. Repair resumes right
  // after the closing brackets, as the bare ampersand and the second &copy; show.
  EXPECT_EQ(fix_entities("<t><![CDATA[a & b &copy; &#0;]]></t> & <u>&copy;</u>"),
            "<t><![CDATA[a & b &copy; &#0;]]></t> &amp; <u>&#169;</u>");
  // An unterminated section runs to the end of the text.
  EXPECT_EQ(fix_entities("&x <![CDATA[ & "), "&amp;x <![CDATA[ & ");
}

}  // namespace

}  // namespace core_feed_clean_test
