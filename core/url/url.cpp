/*
 * Parses URLs by the rules browsers follow, writes them back in normalized form, and offers form
 * and percent coding besides. Parser::run cleans the input and feeds it byte by byte to a state
 * machine, which fills a Url whose parts are already escaped, so that href only has to join them.
 * Hosts go through parse_host, which leads to the IPv6, IPv4 or IDNA code, and the escaping rules
 * come from one table built at compile time. join_href skips the machine for input whose result
 * can be had by joining strings, and falls back to it for the rest.
 */
#include "core/url/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>

#include "core/util/utf8.h"
#include "core/util/util.h"

namespace url {
namespace {

// Lies outside 0 to 255, so one int can carry either an input byte or the end of input. The ASCII
// tests below answer false for it.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Call it only after is_ascii_hex. Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes
// 'f' (0x66), and 'f' - 'a' + 10 gives 15.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// One bit per EncodeSet in a table indexed by byte.
constexpr std::uint8_t bit(EncodeSet set) { return 1u << static_cast<int>(set); }

// Bit n of an entry says that the set numbered n escapes that byte. A name ending in "_up" below
// stands for a set together with those that escape at least as much, so each character is listed
// once, with the full group of sets that escape it. A byte has room for eight sets.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> table{};
  const auto add = [&table](std::string_view chars, std::uint8_t bits) {
    for (const char c : chars) table[static_cast<unsigned char>(c)] |= bits;
  };
  const std::uint8_t all = 0xFF;
  // Control characters, DEL and every non-ASCII byte are escaped in all sets. C0Control gets no
  // characters beyond these.
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b > 0x7E) table[b] = all;
  }
  const std::uint8_t path_up = bit(EncodeSet::Path) | bit(EncodeSet::Userinfo) |
                               bit(EncodeSet::Component) | bit(EncodeSet::FormUrlencoded);
  const std::uint8_t query_up = bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery) | path_up;
  add(" \"<>", bit(EncodeSet::Fragment) | query_up);
  add("`", bit(EncodeSet::Fragment) | path_up);
  add("#", query_up);
  // An apostrophe in a query is escaped for special schemes but kept for others, which is why the
  // two query sets exist apart.
  add("'", bit(EncodeSet::SpecialQuery) | bit(EncodeSet::FormUrlencoded));
  add("?{}", path_up);
  const std::uint8_t userinfo_up =
      bit(EncodeSet::Userinfo) | bit(EncodeSet::Component) | bit(EncodeSet::FormUrlencoded);
  add("/:;=@[\\]^|", userinfo_up);
  // Only these two sets escape "%". Under the others an escape already in the text, such as "%20",
  // passes through unchanged instead of becoming "%2520".
  add("$%&+,", bit(EncodeSet::Component) | bit(EncodeSet::FormUrlencoded));
  add("!()~", bit(EncodeSet::FormUrlencoded));
  return table;
}

constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

bool in_set(unsigned char b, EncodeSet set) { return (kEncodeTable[b] & bit(set)) != 0; }

// The high half of the byte comes first: 0x2F gives 2 and 15, hence "%2F".
void append_escaped(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (in_set(b, set)) {
      append_escaped(out, b);
    } else {
      out += ch;
    }
  }
}

// For a single byte. `c` must not be kEof, which the cast would turn into 0xFF. A negative char
// passed in comes back as its byte value through the same cast.
void append_encoded(std::string& out, int c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (in_set(b, set)) {
    append_escaped(out, b);
  } else {
    out += static_cast<char>(b);
  }
}

// The -1 for other schemes equals no parsed port, so their ports are never dropped as the default.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// For these schemes the parser takes "\" as "/", reads the host as a domain or IP address and
// gives the path at least a "/".
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The length is spelled out because the list starts with a NUL, at which a plain C string would
// end.
constexpr std::string_view kForbiddenHostBytes("\0\t\n\r #/:<>?@[\\]^|", 17);

bool is_forbidden_host_byte(unsigned char b) {
  return kForbiddenHostBytes.find(static_cast<char>(b)) != std::string_view::npos;
}

// Applied after percent-decoding, so a "%" found here is a literal one, written "%25" or left over
// from a malformed escape.
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The letter must be a whole segment: "C|/x" and "C:" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

using util::ascii_iequals;

// The escaped forms count too, in either case, since the path is compared before any decoding:
// "%2E" means the same as ".".
bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// --- IPv4 -----------------------------------------------------------------

// Values above 32 bits all read as this, so no input can overflow.
constexpr std::uint64_t kTooBig = 1ULL << 40;

// Reads one part of an IPv4 address as hexadecimal after "0x", octal after a leading "0", else
// decimal: "010" is 8, "08" is refused, and a bare "0x" is 0. A single "0" stays decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    const int c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // `value` is at most 2^40 before this step, so times 16 plus a digit stays far below 64 bits.
    // Clamping keeps it above each limit that parse_ipv4 checks.
    value = value * radix + digit;
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

// Returns at least one part, an empty one for empty text, so back() may be called on the result.
// Empty labels are kept: "a..b" gives "a", "" and "b". The views point into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error::url("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return Error::url("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error::url("invalid IPv4 address");
  }
  // One number allows 32 bits, four allow 8. `numbers` cannot be empty, because split_dots returns
  // at least one part and the final empty one is dropped only when others remain.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error::url("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

// --- IPv6 -----------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
  const auto fail = [] { return Error::url("invalid IPv6 address"); };
  // The pieces are first stored in the order read, with no gap where "::" stood. `piece` is the
  // next index to fill, and `compress` the index just after the "::", or -1 when none was seen.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
  };
  // A leading colon is valid only as half of "::". Raising `piece` makes the "::" stand for at
  // least one zero piece, here and in the loop below.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // All eight pieces are filled and input remains. Checking first also keeps the writes to
    // `address` inside the array.
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        // -1 means no digit yet. A 0 followed by another digit is a leading zero, which is refused
        // here, unlike in a plain IPv4 host.
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_ascii_digit(at(p))) return fail();
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // Two decimal numbers share a piece, so the index moves on after the second and the
        // fourth.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    // One colon separates pieces and must be followed by something. In "1::" a second colon
    // follows, which the next round reads as the compression.
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Move the pieces read after "::" to the end, last one first, leaving zeros in the gap. "1::2"
  // is stored as 1, 0, 2 with compress 2 and piece 3, so one swap puts the 2 at index 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins. As best_len starts at 1, a single zero
    // piece is never shortened.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece its ":" is already written, so one more makes "::". A run at the
      // very start needs both.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written even if it is 0, so a zero piece
      // reads "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Domains ----------------------------------------------------------------

const UIDNA* uts46() {
  // Opened on first use and kept for the life of the process; the language makes that first call
  // thread-safe. A failure to open is kept too, and then every host that needs IDNA is refused.
  // The nontransitional options keep letters such as "ß" instead of turning them into "ss".
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                             UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    UIDNA* opened = uidna_openUTS46(options, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// Hyphen placement and DNS lengths are not checked for URLs.
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Plain ASCII names skip ICU and are only lower-cased. A label starting with "xn--" has to go
// through it even though it is ASCII, because its Punycode must be checked.
bool needs_idna(std::string_view domain) {
  for (const char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (const auto label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  const auto fail = [] { return Error::url("invalid international domain name"); };
  std::string out;
  if (!needs_idna(domain)) {
    out.reserve(domain.size());
    for (const char c : domain) out += util::ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return fail();
    // A first guess at the size. If it is too small, ICU reports the length it needs and the
    // second attempt uses exactly that.
    out.resize(domain.size() * 4 + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length =
          uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(static_cast<std::size_t>(length));
        continue;
      }
      // `status` covers failures of the call itself, while problems with the name are reported in
      // info.errors. Both have to be looked at.
      if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return fail();
      out.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  // Mapping can remove every character, as with a name made only of soft hyphens, and an empty
  // name is no host.
  if (out.empty()) return fail();
  return out;
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Error::url("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (const char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
        return Error::url("invalid domain character");
      }
    }
    return percent_encode(input, EncodeSet::C0Control);
  }
  // Escapes are decoded before IDNA, so "%65xample.com" and "example.com" give the same host.
  const std::string domain = util::utf8::to_valid(percent_decode(input));
  std::string ascii = TRY(domain_to_ascii(domain));
  // Checked on the result, since decoding can bring out a delimiter: "a%2Fb" has become "a/b" by
  // now, which would end the host early when the URL is read again.
  for (const char c : ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return Error::url("invalid domain character");
    }
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

}  // namespace

// --- The parser ---------------------------------------------------------------

class Parser {
 public:
  static Result<Url> run(std::string_view raw, const Url* base);

 private:
  // Each state handles one byte at a time. run adds 1 to `p` after every step, so a state that
  // does `--p` hands the same byte to the next state, and one that does `++p` skips a byte.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  Parser(std::string in, const Url* base)
      : in_(std::move(in)), n_(static_cast<std::ptrdiff_t>(in_.size())), base_(base) {}

  // One step of the machine on byte `c` (kEof past the end), by state group.
  // `p` is the position in the input and `state` the machine's state. They
  // are inlined into run's loop, where both stay in registers.
  Result<void> step(int c, std::ptrdiff_t& p, State& state);
  Result<void> scheme_states(int c, std::ptrdiff_t& p, State& state);
  // Returns nothing, as no input makes these states fail. The same goes for the path, query and
  // fragment states.
  void relative_states(int c, std::ptrdiff_t& p, State& state);
  Result<void> authority_states(int c, std::ptrdiff_t& p, State& state);
  Result<void> file_states(int c, std::ptrdiff_t& p, State& state);
  void path_states(int c, std::ptrdiff_t& p, State& state);
  void query_fragment_states(int c, State& state);

  // The input after the byte at position `p`.
  std::string_view remaining(std::ptrdiff_t p) const {
    // The test keeps substr from throwing when `p` is already at the end.
    return p + 1 <= n_ ? std::string_view(in_).substr(p + 1) : std::string_view();
  }

  // special_ must match scheme_ at all times, so both are set only here. It is worked out first
  // because the move empties `scheme`.
  static void set_scheme(Url& u, std::string scheme) {
    u.special_ = is_special_scheme(scheme);
    u.scheme_ = std::move(scheme);
  }

  // Removes the last segment with its slash: "/a/b" becomes "/a", and an empty path stays empty. A
  // file path that is only a drive, such as "/C:", is kept, so ".." cannot climb above the drive.
  static void shorten_path(Url& u) {
    const std::string& p = u.path_;
    if (u.scheme_ == "file" && p.size() == 3 &&
        is_normalized_windows_drive_letter(std::string_view(p).substr(1))) {
      return;
    }
    const std::size_t slash = p.rfind('/');
    if (slash != std::string::npos) u.path_.erase(slash);
  }

  static void copy_authority(Url& u, const Url& base) {
    u.username_ = base.username_;
    u.password_ = base.password_;
    u.host_ = base.host_;
    u.port_ = base.port_;
  }

  // Declared before n_, which is initialized from its size. run reads the bytes through a view of
  // this string, so it must not change during a parse.
  const std::string in_;
  // Signed, because it is compared with positions that can be -1 for a moment.
  const std::ptrdiff_t n_;
  // Not owned, and null when there is no base. It has to outlive the parse.
  const Url* const base_;
  Url url_;
  // The text gathered by the current state. A state clears it before handing over, with one
  // exception in FileHost.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Inside "[...]" a colon belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

[[gnu::always_inline]] inline Result<void> Parser::step(int c, std::ptrdiff_t& p, State& state) {
  switch (state) {
    case State::SchemeStart:
    case State::Scheme:
    case State::NoScheme:
      return scheme_states(c, p, state);
    case State::SpecialRelativeOrAuthority:
    case State::PathOrAuthority:
    case State::Relative:
    case State::RelativeSlash:
    case State::SpecialAuthoritySlashes:
    case State::SpecialAuthorityIgnoreSlashes:
      relative_states(c, p, state);
      return error::ok();
    case State::Authority:
    case State::Host:
    case State::Port:
      return authority_states(c, p, state);
    case State::File:
    case State::FileSlash:
    case State::FileHost:
      return file_states(c, p, state);
    case State::PathStart:
    case State::Path:
    case State::OpaquePath:
      path_states(c, p, state);
      return error::ok();
    case State::Query:
    case State::Fragment:
      query_fragment_states(c, state);
      return error::ok();
  }
  return error::ok();
}

// The scheme, or the step to a relative reference when there is none.
[[gnu::always_inline]] inline Result<void> Parser::scheme_states(int c, std::ptrdiff_t& p,
                                                                 State& state) {
  switch (state) {
    case State::SchemeStart:
      if (is_ascii_alpha(c)) {
        buffer_ += util::ascii_lower(static_cast<char>(c));
        state = State::Scheme;
      } else {
        state = State::NoScheme;
        --p;
      }
      break;

    case State::Scheme:
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += util::ascii_lower(static_cast<char>(c));
      } else if (c == ':') {
        set_scheme(url_, std::move(buffer_));
        // A moved-from string has no promised content, and the next states expect the buffer to be
        // empty.
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state = State::File;
        } else if (url_.special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          state = State::SpecialRelativeOrAuthority;
        } else if (url_.special_) {
          state = State::SpecialAuthoritySlashes;
        } else if (remaining(p).starts_with('/')) {
          state = State::PathOrAuthority;
          // Skips the first slash. PathOrAuthority then looks at the byte after it, where a second
          // slash starts an authority.
          ++p;
        } else {
          url_.opaque_path_ = true;
          state = State::OpaquePath;
        }
      } else {
        buffer_.clear();
        state = State::NoScheme;
        // What looked like a scheme was not one, as in "images/a.png". The loop raises this to 0,
        // so the whole input is read again as a reference.
        p = -1;
      }
      break;

    case State::NoScheme:
      if (base_ == nullptr)
        return Error::url("relative URL without a base").with_reason(error::Reason::NoBase);
      // A base such as "mailto:x" has no segments to resolve against, so only a new fragment can
      // be put on it.
      if (base_->opaque_path_ && c != '#') {
        return Error::url("relative URL with a cannot-be-a-base base");
      }
      if (base_->opaque_path_) {
        set_scheme(url_, base_->scheme_);
        url_.path_ = base_->path_;
        url_.opaque_path_ = true;
        url_.query_ = base_->query_;
        url_.fragment_.emplace();
        state = State::Fragment;
      } else {
        state = base_->scheme_ == "file" ? State::File : State::Relative;
        --p;
      }
      break;
    default:
      break;
  }
  return error::ok();
}

// What follows the scheme: an authority, or parts taken from the base.
[[gnu::always_inline]] inline void Parser::relative_states(int c, std::ptrdiff_t& p, State& state) {
  switch (state) {
    case State::SpecialRelativeOrAuthority:
      if (c == '/' && remaining(p).starts_with('/')) {
        state = State::SpecialAuthorityIgnoreSlashes;
        ++p;
      } else {
        state = State::Relative;
        --p;
      }
      break;

    case State::PathOrAuthority:
      if (c == '/') {
        state = State::Authority;
      } else {
        state = State::Path;
        --p;
      }
      break;

    // base_ is not null here: this state is entered from NoScheme, or for a scheme equal to the
    // base's. An empty reference keeps the base's path and query but not its fragment.
    case State::Relative:
      set_scheme(url_, base_->scheme_);
      if (c == '/' || (url_.special_ && c == '\\')) {
        state = State::RelativeSlash;
      } else {
        copy_authority(url_, *base_);
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // The reference brings its own path, so the base's query goes and the last segment makes
          // room: "/a/b" with "c" is cut to "/a", and Path then adds "/c".
          url_.query_.reset();
          shorten_path(url_);
          state = State::Path;
          --p;
        }
      }
      break;

    case State::RelativeSlash:
      if (url_.special_ && (c == '/' || c == '\\')) {
        state = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state = State::Authority;
      } else {
        // A single slash keeps the authority alone. The path is still empty, so the reference
        // replaces it whole.
        copy_authority(url_, *base_);
        state = State::Path;
        --p;
      }
      break;

    case State::SpecialAuthoritySlashes:
      state = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining(p).starts_with('/')) {
        ++p;
      } else {
        --p;
      }
      break;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state = State::Authority;
        --p;
      }
      break;
    default:
      break;
  }
}

// User information, host and port.
[[gnu::always_inline]] inline Result<void> Parser::authority_states(int c, std::ptrdiff_t& p,
                                                                    State& state) {
  switch (state) {
    case State::Authority:
      if (c == '@') {
        // An earlier "@" turns out to belong to the user information, so it goes back in escaped:
        // "a@b@h" gives the user "a%40b" and the host "h".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (const char b : buffer_) {
          // Only the first colon splits the name from the password; later ones are part of the
          // password and get escaped.
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b,
                         EncodeSet::Userinfo);
        }
        buffer_.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return Error::url("empty host");
        p -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state = State::Host;
      } else {
        buffer_ += static_cast<char>(c);
      }
      break;

    case State::Host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return Error::url("empty host");
        url_.host_ = TRY(parse_host(buffer_, !url_.special_));
        buffer_.clear();
        state = State::Port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
        --p;
        if (url_.special_ && buffer_.empty()) return Error::url("empty host");
        url_.host_ = TRY(parse_host(buffer_, !url_.special_));
        buffer_.clear();
        state = State::PathStart;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
      }
      break;

    case State::Port:
      if (is_ascii_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (const char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Testing after each digit keeps a long run of digits from overflowing, since `port`
            // is at most 65535 before it is multiplied.
            if (port > 65535) return Error::url("invalid port number");
          }
          if (static_cast<int>(port) == default_port(url_.scheme_)) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state = State::PathStart;
        --p;
      } else {
        return Error::url("invalid port number");
      }
      break;
    default:
      break;
  }
  return error::ok();
}

// "file" URLs, with their drive letters and empty or local hosts.
[[gnu::always_inline]] inline Result<void> Parser::file_states(int c, std::ptrdiff_t& p,
                                                               State& state) {
  switch (state) {
    case State::File:
      set_scheme(url_, "file");
      url_.host_.emplace();
      if (c == '/' || c == '\\') {
        state = State::FileSlash;
      } else if (base_ != nullptr && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          url_.query_.reset();
          // A reference with its own drive, such as "C|/x", replaces the base's path entirely. Any
          // other replaces just the last segment.
          if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p))) {
            shorten_path(url_);
          } else {
            url_.path_.clear();
          }
          state = State::Path;
          --p;
        }
      } else {
        state = State::Path;
        --p;
      }
      break;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state = State::FileHost;
      } else {
        if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          const std::string_view bp = base_->path_;
          const bool base_starts_with_drive = bp.size() >= 3 &&
                                              is_normalized_windows_drive_letter(bp.substr(1, 2)) &&
                                              (bp.size() == 3 || bp[3] == '/');
          if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p)) &&
              base_starts_with_drive) {
            url_.path_ += bp.substr(0, 3);
          }
        }
        state = State::Path;
        --p;
      }
      break;

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p;
        if (is_windows_drive_letter(buffer_)) {
          // "file://C:/x": the letter starts the path; the buffer carries it there.
          state = State::Path;
        } else if (buffer_.empty()) {
          url_.host_.emplace();
          state = State::PathStart;
        } else {
          std::string host = TRY(parse_host(buffer_, false));
          if (host == "localhost") host.clear();
          url_.host_ = std::move(host);
          buffer_.clear();
          state = State::PathStart;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      break;
    default:
      break;
  }
  return error::ok();
}

// Path segments: dot segments resolved, bytes percent-encoded.
[[gnu::always_inline]] inline void Parser::path_states(int c, std::ptrdiff_t& p, State& state) {
  switch (state) {
    case State::PathStart:
      if (url_.special_) {
        state = State::Path;
        if (c != '/' && c != '\\') --p;
      } else if (c == '?') {
        url_.query_.emplace();
        state = State::Query;
      } else if (c == '#') {
        url_.fragment_.emplace();
        state = State::Fragment;
      } else if (c != kEof) {
        state = State::Path;
        if (c != '/') --p;
      }
      break;

    // Segments gather in buffer_, already escaped, and are added with their leading slash once
    // they end. At a slash that is all. If a dot segment comes last, a "/" is added to keep the
    // path a directory: "/a/b/.." is cut to "/a" and ends as "/a/".
    case State::Path: {
      const bool slash = c == '/' || (url_.special_ && c == '\\');
      if (c == kEof || slash || c == '?' || c == '#') {
        if (is_double_dot_segment(buffer_)) {
          shorten_path(url_);
          if (!slash) url_.path_ += '/';
        } else if (is_single_dot_segment(buffer_)) {
          if (!slash) url_.path_ += '/';
        } else {
          // A drive written "C|" is stored as "C:", but only as the first segment.
          if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          url_.path_ += '/';
          url_.path_ += buffer_;
        }
        buffer_.clear();
        if (c == '?') {
          url_.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        }
      } else {
        append_encoded(buffer_, c, EncodeSet::Path);
      }
      break;
    }

    case State::OpaquePath:
      if (c == '?') {
        url_.query_.emplace();
        state = State::Query;
      } else if (c == '#') {
        url_.fragment_.emplace();
        state = State::Fragment;
      } else if (c != kEof) {
        // Little more than control and non-ASCII bytes are escaped here. Spaces and quotes stay as
        // written.
        append_encoded(url_.path_, c, EncodeSet::C0Control);
      }
      break;
    default:
      break;
  }
}

// The query, encoded once it ends, and the fragment.
[[gnu::always_inline]] inline void Parser::query_fragment_states(int c, State& state) {
  switch (state) {
    case State::Query:
      if (c == '#' || c == kEof) {
        // The states that lead here have already set query_, as their "?" alone makes the query
        // present, even if nothing follows.
        append_encoded(*url_.query_, buffer_,
                       url_.special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
        buffer_.clear();
        if (c == '#') {
          url_.fragment_.emplace();
          state = State::Fragment;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      break;

    case State::Fragment:
      // A further "#" is ordinary text in the fragment and is kept.
      if (c != kEof) append_encoded(*url_.fragment_, c, EncodeSet::Fragment);
      break;
    default:
      break;
  }
}

Result<Url> Parser::run(std::string_view raw, const Url* base) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Tabs and line breaks are dropped wherever they stand, so an address wrapped over two lines
  // still reads as one.
  std::string in;
  in.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }
  if (!util::utf8::is_valid(in)) in = util::utf8::to_valid(in);

  Parser parser(std::move(in), base);
  // The position and the state stay out of the object: its string members
  // are written through pointers, which would make every step reload them.
  const std::string_view text = parser.in_;
  // The loop also runs a step with kEof, so that each state can finish its part. A state that
  // passes the end on does `--p`, which keeps `p` below `n` at the test below and gives the next
  // state its own kEof.
  const auto n = static_cast<std::ptrdiff_t>(text.size());
  State state = State::SchemeStart;
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(text[p]) : kEof;
    TRY(parser.step(c, p, state));
    if (p >= n) break;
  }
  // The move is written out because a member of a local object would otherwise be copied.
  return std::move(parser.url_);
}

// --- Url ----------------------------------------------------------------------

std::string Url::href_without_fragment() const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + (host_ ? host_->size() : 0) +
              path_.size() + (query_ ? query_->size() : 0) + 16);
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without this a first empty segment would read back as a host.
    out += "/.";
  }
  out += path_;
  // A present but empty query keeps its "?", unlike in search(), which returns nothing for it.
  if (query_) {
    out += '?';
    out += *query_;
  }
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::host() const {
  std::string out(hostname());
  if (host_ && port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? '?' + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string();
}

// "null" is the text for an origin that equals no other. A "blob:" URL takes the origin of the
// http or https URL in its path, so the call nests only once.
std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = parse(path_);
    if (inner.ok() && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
      return inner->origin();
    }
    return "null";
  }
  if (!special_ || scheme_ == "file") return "null";
  // The host can be read without a test: the parser fails on a special URL other than "file" that
  // has no host.
  std::string out = scheme_ + "://" + *host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

void Url::maybe_strip_opaque_path_spaces() {
  // Trailing spaces in an opaque path last only while a query or fragment follows. Once both are
  // gone they would end the URL, where run trims them, and href would no longer read back the
  // same.
  if (!opaque_path_ || query_ || fragment_) return;
  while (!path_.empty() && path_.back() == ' ') path_.pop_back();
}

namespace {
// Treats the text of the setters as run treats its whole input, so setting a part and parsing it
// give the same result.
std::string without_tabs_and_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return util::utf8::to_valid(out);
}
}  // namespace

// No value removes the query, while an empty one leaves a bare "?". Pass it without the "?", as a
// leading one is kept as part of the text. A "#" is escaped and cannot start a fragment, and
// escapes already written stay.
void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    maybe_strip_opaque_path_spaces();
    return;
  }
  query_ = percent_encode(without_tabs_and_newlines(*query),
                          special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    maybe_strip_opaque_path_spaces();
    return;
  }
  fragment_ = percent_encode(without_tabs_and_newlines(*fragment), EncodeSet::Fragment);
}

// --- Free functions -------------------------------------------------------------

Result<Url> parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

// `base` is read only during the call; the result holds copies of the parts it takes.
Result<Url> join(const Url& base, std::string_view input) { return Parser::run(input, &base); }

namespace {

// Bytes that every part of an http(s) URL keeps as written: printable ASCII
// less what some encode set escapes or the parser reads specially ("\" is a
// slash there), and a few rare ones left to the parser for safety.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x21; c < 0x7F; ++c) plain[c] = true;
  for (const char c : std::string_view("\\\"<>`{}'^|[]"))
    plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Whether every byte is plain and the path (up to any "?" or "#") holds no
// segment the parser would resolve ("." and "..", also percent-encoded).
bool has_plain_bytes_and_path(std::string_view text) {
  bool in_path = true;
  std::size_t segment = 0;  // where the current path segment starts
  // Runs one step past the end with a made-up "/", so that the last segment is checked like the
  // others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    const char c = end ? '/' : text[i];
    if (!end && !kPlainByte[static_cast<unsigned char>(c)]) return false;
    if (!in_path) continue;
    if (c == '/' || c == '?' || c == '#') {
      const std::string_view part = text.substr(segment, i - segment);
      if (part == "." || part == "..") return false;
      segment = i + 1;
      // After "?" or "#" only the byte test goes on, since dots have no special meaning there.
      in_path = c == '/';
    } else if (c == '%' && i + 2 < text.size() && text[i + 1] == '2' &&
               (text[i + 2] | 0x20) == 'e') {
      // Any escaped dot in the path is left to the parser, even in "a%2eb", where it would change
      // nothing. A needless false only costs time.
      return false;
    }
  }
  return true;
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

// True when joining comes down to putting the text after the base's authority, or after its path
// up to the last slash. False does not mean invalid: the parser then decides.
bool is_plain_reference(std::string_view input) {
  if (input.empty()) return false;
  const char first = input.front();
  if (first == '/') {
    if (input.size() > 1 && input[1] == '/') return false;  // an authority
  } else if (first == '?' || first == '#' || first == '.') {
    return false;  // the base's path or query come into these
  } else if (input.substr(0, input.find_first_of("/?#")).find(':') != std::string_view::npos) {
    return false;  // may be a scheme
  }
  return has_plain_bytes_and_path(input);
}

// True only when parsing the text and writing it back would change nothing. Ports, user
// information and upper-case hosts fail the host test below, so they take the longer way.
bool is_canonical_http_url(std::string_view input) {
  std::string_view rest;
  if (input.starts_with("http://")) {
    rest = input.substr(7);
  } else if (input.starts_with("https://")) {
    rest = input.substr(8);
  } else {
    return false;
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;  // the parser adds "/"
  const std::string_view host = rest.substr(0, slash);
  // Lower-case ASCII labels; a last label that may be a number makes the
  // host an IPv4 address, and "xn--" labels go through IDNA.
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // An empty label also covers an empty host and a final dot.
      if (i == label || host.substr(label).starts_with("xn--")) return false;
      if (i == host.size() && is_ascii_digit(host[label])) return false;
      label = i + 1;
      continue;
    }
    const char c = host[i];
    if (!((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-')) return false;
  }
  return has_plain_bytes_and_path(rest.substr(slash));
}

// Gives the text that join and href would, without building a Url for the common links. Both
// shortcuts need an http or https base with a host, and input that passes neither test takes the
// full parse, the one place where an error can arise.
Result<std::string> join_href(const Url& base, std::string_view input) {
  if (is_http_scheme(base.scheme()) && base.has_host() && !base.hostname().empty()) {
    if (is_canonical_http_url(input)) return std::string(input);
    if (is_plain_reference(input)) {
      std::string out;
      const std::string& path = base.pathname();
      // The 16 spare bytes cover the separators and the longest port: "://", ":", "@" and ":65535"
      // come to 11.
      out.reserve(base.scheme().size() + base.hostname().size() + path.size() + input.size() + 16);
      out.append(base.scheme()).append("://");
      if (!base.username().empty() || !base.password().empty()) {
        out.append(base.username());
        if (!base.password().empty()) out.append(":").append(base.password());
        out.push_back('@');
      }
      out.append(base.hostname());
      if (base.port()) out.append(":").append(std::to_string(*base.port()));
      // A relative path replaces the base's last segment.
      if (input.front() != '/') out.append(std::string_view(path).substr(0, path.rfind('/') + 1));
      out.append(input);
      return out;
    }
  }
  auto joined = TRY(join(base, input));
  return joined.href();
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int c = static_cast<unsigned char>(text[i]);
    // An escape that is cut short or malformed is copied as it stands: "%4" and "%zz" stay. The
    // result may hold any bytes, so callers that need UTF-8 have to see to that.
    if (c == '%' && i + 2 < text.size() && is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string serialize_form(const FormPairs& pairs) {
  std::string out;
  const auto append = [&out](std::string_view text) {
    for (const char ch : text) {
      const auto b = static_cast<unsigned char>(ch);
      // Tested before the table, which would turn a space into "%20". A real "+" is escaped as
      // "%2B", so the two stay apart.
      if (b == ' ') {
        out += '+';
      } else if (in_set(b, EncodeSet::FormUrlencoded)) {
        append_escaped(out, b);
      } else {
        out += ch;
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // Even an empty name and value write "=", so `out` is empty only before the first pair.
    if (!out.empty()) out += '&';
    append(name);
    out += '=';
    append(value);
  }
  return out;
}

FormPairs parse_form(std::string_view text) {
  FormPairs pairs;
  const auto decode = [](std::string_view s) {
    std::string plus_as_space(s);
    for (char& c : plus_as_space) {
      // Has to come before percent-decoding, or the "+" that "%2B" stands for would become a space
      // as well.
      if (c == '+') c = ' ';
    }
    return util::utf8::to_valid(percent_decode(plus_as_space));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(start, amp - start);
    // Skips the empty pieces of "a=1&&b=2" and of a final "&".
    if (!piece.empty()) {
      // Splits at the first "=" only: "a=b=c" has the value "b=c", and "a" alone has an empty
      // value.
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

// Returns the first match when a name is repeated. Names are compared after decoding, so pass
// `name` in plain form. An empty string means the name is there without a value, no result that it
// is absent.
std::optional<std::string> form_value(std::string_view text, std::string_view name) {
  for (auto& [key, value] : parse_form(text)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace url
