/*
 * Checks a signed ZIP held in memory and hands out its files only when they match a manifest whose
 * signature has passed. verify_package drives the steps: first the archive's structure and
 * declared sizes, then the manifest's signature, rules and compatibility, and last the size and
 * digest of the assets. The signature covers the manifest bytes and the manifest's digests cover
 * the assets, so the order of the steps matters. No state is kept between calls.
 */
#include "core/ui_update/package.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <set>

#include "core/json/record.h"
#include "core/ui_update/compat.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

// Both Record specialisations have to stay above parse_manifest, because a specialisation must be
// declared before the first use that would instantiate the primary template.
template <>
struct json::Record<ui_update::package::AssetEntry> {
  using T = ui_update::package::AssetEntry;
  static constexpr std::string_view name = "AssetEntry";
  static constexpr auto members =
      std::make_tuple(json::required("path", &T::path), json::required("size", &T::size),
                      json::required("sha256", &T::sha256));
  static constexpr bool refuse_unknown = true;
};

// The key strings belong to the signed format: a member can be renamed freely, but changing a
// string such as "minShell" would stop existing manifests from parsing.
template <>
struct json::Record<ui_update::package::Manifest> {
  using T = ui_update::package::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto members = std::make_tuple(
      json::required("schema", &T::schema), json::required("version", &T::version),
      json::required("revision", &T::revision), json::required("minShell", &T::min_shell),
      json::required("maxShell", &T::max_shell), json::required("apiVersion", &T::api_version),
      json::required("notes", &T::notes), json::required("files", &T::files));
  static constexpr bool refuse_unknown = true;
};

namespace ui_update::package {
namespace {

// A character's position is its 5-bit value, in both directions: 'A' is 0, 'Z' 25, '2' 26 and '7'
// 31.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint64_t kEndRecordBytes = 22;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint64_t kZip64LocatorBytes = 20;

Error fail(std::string text) { return Error::ui_update(std::move(text)); }

// Reads little-endian byte by byte, so p needs no alignment, but four bytes must be readable. The
// cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
std::uint32_t get32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// RFC 8032 5.1.3 decoding, which libsodium offers only together with the
// small-order and subgroup checks that strict verification makes later with
// its own text: y below p, and x^2 = (y^2 - 1) / (d y^2 + 1) a square,
// with x = 0 not carrying the sign bit.
bool decodes_to_curve_point(std::span<const std::uint8_t, 32> encoded) {
  // The encoding is little-endian and BN_bin2bn reads big-endian, hence the reversal. Afterwards
  // be[0] is the top byte, whose bit 7 is the sign of x and must be cleared to leave y.
  std::uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = encoded[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* x2 = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  bool ok = false;
  // Once BN_CTX_get fails, later calls fail too, so testing the last one, t, covers them all. p
  // becomes 2^255 - 19. u may be -1 when y is 0; BN_mod_mul brings the product back into 0..p-1. x
  // itself is never computed, since only its existence matters.
  if (t != nullptr && BN_set_bit(p, 255) && BN_sub_word(p, 19) && BN_bin2bn(be, 32, y) != nullptr &&
      BN_cmp(y, p) < 0 &&
      // d = -121665 / 121666
      BN_set_word(t, 121666) && BN_mod_inverse(d, t, p, ctx.get()) != nullptr &&
      BN_set_word(t, 121665) && BN_mod_mul(d, d, t, p, ctx.get()) && BN_sub(d, p, d) &&
      BN_mod_sqr(t, y, p, ctx.get()) && BN_copy(u, t) != nullptr && BN_sub_word(u, 1) &&
      BN_mod_mul(v, d, t, p, ctx.get()) && BN_add_word(v, 1) && BN_nnmod(v, v, p, ctx.get()) &&
      BN_mod_inverse(v, v, p, ctx.get()) != nullptr && BN_mod_mul(x2, u, v, p, ctx.get())) {
    // x^2 is 0 when y is 1 or p - 1. Zero has no negative, so the sign bit must then be clear; for
    // other squares both signs name a point and the bit is not looked at.
    if (BN_is_zero(x2)) {
      ok = !sign;
    } else {
      // Euler's criterion: a square exactly when x2^((p-1)/2) is 1.
      BIGNUM* e = BN_CTX_get(ctx.get());
      ok = e != nullptr && BN_copy(e, p) != nullptr && BN_sub_word(e, 1) && BN_rshift1(e, e) &&
           BN_mod_exp(t, x2, e, p, ctx.get()) && BN_is_one(t);
    }
  }
  BN_CTX_end(ctx.get());
  return ok;
}

// Returns a view into the caller's text, empty when there is nothing but blanks. It lets a key
// text end in a newline.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlank) - start + 1);
}

Result<Manifest> parse_manifest(std::string_view text) {
  // One JSON object: the record reader also takes an array of the members.
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && text[first] == '[')
    return fail("invalid manifest: invalid type: sequence, expected struct Manifest");
  auto parsed = json::read_text<Manifest>(text);
  if (!parsed.ok()) {
    std::string out = "invalid manifest: " + parsed.error().text();
    if (const auto& at = parsed.error().json_position())
      out += " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
    return fail(std::move(out));
  }
  return std::move(*parsed);
}

}  // namespace

// Between bytes fewer than 5 bits wait in the low end of buffer; older bits above them are masked
// off on output. The last group is filled with zero bits: 0xFF gives 31 ('7'), then its three
// remaining bits shifted to 28 ('4'), so "74".
std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

Result<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  const std::size_t rest = text.size() % 8;
  // Whole bytes never leave 1, 3 or 6 characters over: three would be 15 bits, one byte and 7
  // spare bits, so the last character would carry nothing.
  if (rest == 1 || rest == 3 || rest == 6) return fail("");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return fail("");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
    // Only the bits not yet written stay behind, so the test after the loop sees just the unused
    // ones. "74" gives 1020, byte 255 and leftover 0; "75" gives 1021, the same byte and leftover
    // 1, and is refused. Each byte string thus has one accepted text.
    buffer &= (1u << bits) - 1;
  }
  if (buffer != 0) return fail("");  // the unused low bits of the last character
  return out;
}

Result<void> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                              std::string_view public_key) {
  auto key = base32_decode(trim(public_key));
  if (!key.ok()) return fail("invalid Base32 public key");
  // The length must be settled first, as the next step views the data as exactly 32 bytes.
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return fail("invalid public key length");
  if (!decodes_to_curve_point(std::span<const std::uint8_t, 32>(key->data(), 32)))
    return fail("invalid public key");
  auto sig = base32_decode(signature);
  if (!sig.ok()) return fail("invalid Base32 signature");
  // crypto_sign_verify_detached gets no signature length and reads 64 bytes, so a shorter vector
  // must not reach it.
  if (sig->size() != crypto_sign_BYTES) return fail("invalid signature length");
  // libsodium's verification is the strict one: S below the group order,
  // neither R nor the key of small order, and the cofactorless equation
  // compared on R's encoding.
  if (sodium_init() < 0) return fail("invalid signature");
  if (crypto_sign_verify_detached(sig->data(), message.data(), message.size(), key->data()) != 0)
    return fail("invalid signature");
  return error::ok();
}

Result<void> validate_asset_path(std::string_view path) {
  // The explicit length 3 keeps the leading NUL in the set; a plain literal would end there and
  // the set would be empty.
  bool ok = !path.empty() && path.find_first_of(std::string_view("\0:\\", 3)) == path.npos;
  // Walks the parts between slashes. For "a/" the first part is "a", then start equals the size
  // and the part is empty, so a trailing slash is refused, as are a leading and a double one.
  for (std::size_t start = 0; ok;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") ok = false;
    if (end == path.size()) break;
    start = end + 1;
  }
  if (!ok) return fail("invalid asset path: " + std::string(path));
  return error::ok();
}

Result<void> validate_manifest(const Manifest& manifest) {
  if (manifest.schema != 1) return fail("unsupported manifest schema");
  TRY(compat::parse_shell_range(manifest.version, manifest.min_shell, manifest.max_shell));
  if (manifest.files.size() > kMaxAssets) return fail("asset count exceeds limit");
  // Holds views into the manifest's own strings, which outlive the set. Comparison is by bytes, so
  // "A.js" and "a.js" count as different assets.
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  bool has_index = false;
  for (const AssetEntry& asset : manifest.files) {
    TRY(validate_asset_path(asset.path));
    // These two entries are not assets: verify_package reads them separately and adds them to the
    // expected entry count.
    if (asset.path == "manifest.json" || asset.path == "manifest.sig")
      return fail("reserved asset path");
    if (!seen.insert(asset.path).second) return fail("duplicate manifest asset");
    if (!is_lower_hex_digest(asset.sha256))
      return fail("invalid SHA-256 digest (expected 64 lowercase hex characters)");
    // Tested before adding, because a wrapped sum could slip under the limit: a total of 10 plus
    // UINT64_MAX would become 9.
    if (asset.size > UINT64_MAX - total) return fail("expanded size overflow");
    total += asset.size;
    if (total > kMaxExpandedBytes) return fail("expanded size exceeds limit");
    has_index = has_index || asset.path == "index.html";
  }
  if (!has_index) return fail("missing index.html");
  return error::ok();
}

Result<std::string> read_entry_bounded(const zip::Reader& reader, const zip::Entry& entry,
                                       std::uint64_t limit) {
  std::string out;
  bool over = false;
  // The reader's own bound is left open so that only this sink decides, one
  // chunk past the limit at most; its refusal then reads as the budget's.
  auto read =
      reader.read(entry, UINT64_MAX, [&](std::span<const std::uint8_t> chunk) -> Result<void> {
        // Accepted chunks keep out.size() at or below limit, so the subtraction cannot wrap. Data
        // of exactly limit bytes passes; one more byte sets over, which is looked at before the
        // reader's own error.
        if (chunk.size() > limit - out.size()) {
          over = true;
          return fail("expanded size exceeds limit");
        }
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return error::ok();
      });
  if (over) return fail("expanded size exceeds limit");
  if (!read.ok()) return fail("read asset: " + read.error().text());
  return out;
}

// The result is compared as text with the manifest's digest, so it must stay lower case, the only
// form is_lower_hex_digest accepts.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return util::to_hex(std::span<const std::uint8_t>(digest, length));
}

Result<VerifiedPackage> verify_package(std::span<const std::uint8_t> package,
                                       std::string_view public_key, std::string_view shell_version,
                                       std::uint32_t api_level) {
  const std::uint64_t length = package.size();
  if (length > kMaxPackageBytes) return fail("package size exceeds limit");
  // Even an empty archive consists of a 22-byte end record.
  if (length < kEndRecordBytes) return fail("invalid ZIP");

  // The end record nearest the end whose comment reaches exactly to the end.
  auto source = zip::memory_source(package);
  auto located = zip::Reader::locate(*source);
  if (!located.ok() || !located->comment_reaches_end) return fail("invalid ZIP end record");
  const zip::ArchiveInfo& info = *located;
  // A ZIP64 locator stands directly before the end record. The offset test comes first because the
  // index would wrap when fewer than 20 bytes precede the record.
  if (info.end_record_offset >= kZip64LocatorBytes &&
      get32(&package[info.end_record_offset - kZip64LocatorBytes]) == kZip64LocatorSignature)
    return fail("unsupported ZIP64 directory");
  // 4,098 entries are the 4,096 assets allowed plus manifest.json and manifest.sig.
  if (info.disk_number != 0 || info.central_directory_disk != 0 ||
      info.total_entries > kMaxEntries || info.entries_on_disk != info.total_entries)
    return fail("invalid ZIP entry count or unsupported multidisk/ZIP64");

  auto opened = zip::Reader::open(std::move(source));
  if (!opened.ok()) return fail("invalid ZIP: " + opened.error().text());
  const zip::Reader& reader = *opened;
  // Later steps look entries up by name, which is only unambiguous when no name occurs twice.
  if (reader.distinct_names() != info.total_entries) return fail("duplicate ZIP entries");

  // First pass: names, types and declared sizes, before any data is read.
  std::uint64_t declared = 0;
  for (const zip::Entry& entry : reader.entries()) {
    if (auto checked = reader.check(entry); !checked.ok()) return fail(checked.error().text());
    TRY(validate_asset_path(entry.name));
    // Attributes of 0 carry no file type, so such an entry counts as a regular file.
    const bool typed = entry.external_attributes != 0;
    // Host 3 is Unix: a regular file's type is 0x8000, which the mask 0x7000 ignores, while a
    // symlink (0xA000) leaves 0x2000 and a directory 0x4000. Host 0 is DOS, where 0x10 marks a
    // directory.
    if (typed && ((entry.host_system() == 3 && (entry.unix_mode() & 0x7000) != 0) ||
                  (entry.host_system() == 0 && (entry.external_attributes & 0x10) != 0)))
      return fail("symlink or non-regular asset");
    if (entry.uncompressed_size > UINT64_MAX - declared) return fail("expanded size overflow");
    declared += entry.uncompressed_size;
    if (declared > kMaxExpandedBytes) return fail("expanded size exceeds limit");
  }

  const zip::Entry* manifest_entry = reader.find("manifest.json");
  if (manifest_entry == nullptr) return fail("missing manifest.json");
  const std::string manifest_bytes =
      TRY(read_entry_bounded(reader, *manifest_entry, kMaxManifestBytes));
  const zip::Entry* sig_entry = reader.find("manifest.sig");
  if (sig_entry == nullptr) return fail("missing manifest.sig");
  const std::string sig_text = TRY(read_entry_bounded(reader, *sig_entry, kSignatureTextBytes));
  if (!util::utf8::is_valid(sig_text)) return fail("invalid signature encoding");

  // Nothing of the manifest is parsed before its exact bytes are verified.
  TRY(verify_signature(std::span(reinterpret_cast<const std::uint8_t*>(manifest_bytes.data()),
                                 manifest_bytes.size()),
                       sig_text, public_key));
  Manifest manifest = TRY(parse_manifest(manifest_bytes));
  TRY(validate_manifest(manifest));
  TRY(compat::check_compatibility(manifest.version, manifest.min_shell, manifest.max_shell,
                                  manifest.api_version, shell_version, api_level));
  // Names are unique on both sides and the loop below finds each manifest path, so equal counts
  // mean the two sets are the same. Three assets need exactly five entries.
  if (reader.entries().size() != manifest.files.size() + 2)
    return fail("extra or missing ZIP assets");

  VerifiedPackage verified;
  // The manifest and signature bytes count towards the expanded limit as well.
  std::uint64_t read_so_far = manifest_bytes.size() + sig_text.size();
  for (const AssetEntry& asset : manifest.files) {
    const zip::Entry* entry = reader.find(asset.path);
    if (entry == nullptr) return fail("missing asset: " + asset.path);
    if (entry->uncompressed_size != asset.size) return fail("asset size mismatch: " + asset.path);
    // Each read is held to what remains of the total, so the subtraction never wraps. Data longer
    // than the manifest states stops in the sink; shorter data fails the size test that follows.
    std::string bytes = TRY(
        read_entry_bounded(reader, *entry, std::min(kMaxExpandedBytes - read_so_far, asset.size)));
    if (bytes.size() != asset.size) return fail("asset size mismatch: " + asset.path);
    if (sha256_hex(bytes) != asset.sha256) return fail("asset digest mismatch: " + asset.path);
    read_so_far += bytes.size();
    verified.files.emplace(asset.path, std::move(bytes));
  }
  // Moved only now, because the loop's asset references point into it.
  verified.manifest = std::move(manifest);
  return verified;
}

}  // namespace ui_update::package
