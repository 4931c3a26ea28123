// URLs as web browsers read them: parsing of absolute and relative addresses,
// hosts (international names through IDNA, IPv4 in its number forms, IPv6),
// percent-encoding and the canonical serialisation, so that an address
// resolved here is the address a browser would request. Also the
// application/x-www-form-urlencoded form of name/value lists.
// Pure values and functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"

namespace url {

// One parsed URL. Every accessor returns the canonical (serialised) form;
// a Url is only made by parse(), so it is always valid.
class Url {
 public:
  // The whole URL in canonical form.
  std::string href() const;
  // The URL without its fragment ("#" and what follows).
  std::string href_without_fragment() const;

  // Lower-case scheme without ":" ("https"); protocol() adds the ":".
  const std::string& scheme() const { return scheme_; }
  std::string protocol() const { return scheme_ + ':'; }
  // True for http, https, ws, wss, ftp and file.
  bool is_special() const { return special_; }

  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  bool has_host() const { return host_.has_value(); }
  // The serialised host: an ASCII domain, dotted IPv4, bracketed IPv6, or
  // the empty text (file URLs, or no host at all).
  std::string_view hostname() const { return host_ ? std::string_view(*host_) : ""; }
  // hostname() followed by ":port" when the URL has a non-default port.
  std::string host() const;
  // The port, absent when none was given or it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }

  // The path as serialised: "/a/b" for hierarchical URLs, the opaque text
  // of URLs like "mailto:x@y" otherwise.
  const std::string& pathname() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }

  // The query without "?", absent when the URL has none.
  const std::optional<std::string>& query() const { return query_; }
  // "?" and the query, or the empty text when the query is absent or empty.
  std::string search() const;
  // The fragment without "#", absent when the URL has none.
  const std::optional<std::string>& fragment() const { return fragment_; }
  // "#" and the fragment, or the empty text when it is absent or empty.
  std::string hash() const;

  // "scheme://host[:port]" for http, https, ws, wss and ftp (and for a blob:
  // URL wrapping one of them); "null" for every other URL.
  std::string origin() const;

  // Replaces the query with `query` (given without "?"), percent-encoding
  // what needs it; nullopt removes it.
  void set_query(std::optional<std::string_view> query);
  // Replaces the fragment with `fragment` (given without "#"), percent-
  // encoding what needs it; nullopt removes it.
  void set_fragment(std::optional<std::string_view> fragment);
  void clear_fragment() { set_fragment(std::nullopt); }

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class Parser;
  Url() = default;
  void maybe_strip_opaque_path_spaces();

  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  // Hierarchical paths are kept serialised ("/seg/seg"); the empty text is
  // the empty list of segments.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as an absolute URL, or as a reference relative to `base`
// when one is given (which must outlive the call). Leading and trailing
// control characters and spaces are ignored, tabs and newlines anywhere.
// Fails with Error::url carrying a short English reason ("relative URL
// without a base", "empty host", "invalid port number", "invalid domain
// character", ...); a relative reference without a base also carries
// error::Reason::NoBase.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Resolves `input` against `base`; parse(input, &base).
Result<Url> join(const Url& base, std::string_view input);

// The href of join(base, input). References of the common shapes skip the
// parser: a path (with query and fragment) of bytes that stay as written,
// against an http or https base, and an http or https address already in
// canonical form. Fails as join() fails.
Result<std::string> join_href(const Url& base, std::string_view input);

// Whether `input` is a relative reference without scheme or authority whose
// bytes all stay as written and whose path holds no dot segments, so that
// joining it to an http or https base is a matter of text. False also for
// shapes this check leaves to the parser.
bool is_plain_reference(std::string_view input);

// Whether parse(input) gives an http or https URL whose href() is `input`
// itself. False also for shapes this check leaves to the parser (ports,
// user info, IP addresses, international names).
bool is_canonical_http_url(std::string_view input);

// Byte sets that percent_encode escapes.
enum class EncodeSet {
  C0Control,       // C0 controls and every byte above 0x7E
  Fragment,        // + space " < > `
  Query,           // C0Control + space " # < >
  SpecialQuery,    // Query + '
  Path,            // Query + ? ` { }
  Userinfo,        // Path + / : ; = @ [ \ ] ^ |
  Component,       // Userinfo + $ % & + ,
  FormUrlencoded,  // Component + ! ' ( ) ~
};

// `text` (UTF-8) with every byte of `set` written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, EncodeSet set);
// `text` with every "%XX" (hex, any case) replaced by its byte; other
// percent signs stay.
std::string percent_decode(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;
// "name=value&..." with spaces as "+" and the FormUrlencoded set escaped.
std::string serialize_form(const FormPairs& pairs);
// The pairs of a form body or query text: split at "&", empty pieces
// skipped, "+" read as space, percent-decoded, ill-formed UTF-8 replaced.
FormPairs parse_form(std::string_view text);
// The value of the first pair named `name`, absent when none is.
std::optional<std::string> form_value(std::string_view text, std::string_view name);

}  // namespace url
