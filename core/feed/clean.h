// Prepares fetched documents for the XML and HTML parsers: picks the character
// encoding of a response body and decodes it to UTF-8, and repairs feed text
// written with HTML habits so an XML parser accepts it. Pure functions of their
// arguments; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct UConverter;

namespace feed::clean {

// The body as UTF-8. The encoding comes from a byte order mark (which always
// wins and is removed), else the charset parameter of `content_type` (the whole
// header value), else the XML declaration in the first 512 bytes, else a
// statistical guess. Malformed input becomes U+FFFD. Never fails.
std::string decode_to_utf8(std::string_view body, std::optional<std::string_view> content_type);

// The body as UTF-8 from `encoding`, a name encoding_for_label gives, as
// decode_to_utf8 decodes once it has chosen; bytes that look like a byte
// order mark are read as characters of the encoding. Malformed input becomes
// U+FFFD. Never fails.
std::string decode_from(std::string_view body, std::string_view encoding);

// The document with characters XML 1.0 forbids removed (numeric references to
// them too), its XML declaration naming UTF-8, the common HTML named entities
// turned into numeric references, and every other stray "&" escaped. The
// inside of CDATA sections is copied as it is. Never fails.
std::string fix_entities(std::string text);

// The WHATWG name of the encoding a label stands for ("GBK" for "gb2312",
// "windows-1252" for "latin1"), ignoring ASCII case and surrounding ASCII white
// space; nullopt when the label names none of the encodings we decode.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The encoding a body is decoded as when the character-set detector (uchardet)
// answers `answer`: the WHATWG name of that character set ("EUC-KR" for "UHC",
// "x-mac-cyrillic" for "MAC-CYRILLIC"), or for a set the WHATWG lacks the name
// its ICU decoder goes by ("IBM852"); nullopt when we decode neither (the body
// is then read as UTF-8). Names compare ignoring ASCII case.
std::optional<std::string_view> encoding_for_detected(std::string_view answer);

// An ICU converter by ICU's own name that turns every malformed or unmapped
// sequence into one U+FFFD (never the converter's own substitute: some
// single-byte tables use U+001A); null when ICU lacks the converter.
struct ConverterCloser {
  void operator()(UConverter* converter) const;
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;
Converter open_converter(const char* icu_name);

// The whole text decoded by the converter of that name, as valid UTF-8;
// nullopt when ICU lacks the converter or the decoding fails.
std::optional<std::string> decode_with_icu(std::string_view bytes, const char* icu_name);

}  // namespace feed::clean
