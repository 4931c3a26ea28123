/*
 * Checks update packages from the whole archive down to the signature primitive. The suite fixture
 * runs a Python script once, which leaves signed archives and a public key in a temporary
 * directory; each test then loads one by name and compares the result or the exact error text. The
 * remaining tests need no archives and call the path, Base32 and signature functions directly with
 * literal data. The signature tests use published vectors as well as values built to satisfy the
 * plain Ed25519 equation that must still be refused.
 */
#include "core/ui_update/package.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/util/process.h"
#include "core/util/util.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace core_ui_update_package_test {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "af82" gives the bytes 0xaf and 0x82 and an empty text gives no
// bytes. A single digit left at the end is dropped; std::stoi throws on a pair that does not start
// with a number.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing fixture shows up as a wrong error text and not as a read failure.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The span only points into the string, which must outlive it. A temporary such as
// bytes_of("foobar") is good until the end of the full expression, which covers a direct call
// argument.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Packages made by Python's zipfile and Info-ZIP and signed through openssl,
// once for the whole suite (tests/fixtures/ui_update/make_packages.py).
class UiPackageTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite. The script gets the directory as its argument and 120
  // seconds to finish; its stderr goes into the failure message. The key is read last, once the
  // exit code says that the files were written.
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    auto made = util::process::run(
        {"python3", testing_support::fixtures_dir() + "/ui_update/make_packages.py",
         dir_->path().string()},
        std::chrono::seconds(120));
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(made->exit_code, 0) << made->err;
    key_ = read_file(dir_->path() / "pub.txt");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The package bytes are a local string that is gone on return, so the result must not point into
  // them. The default shell version and the API version 1 are what the packages are checked
  // against.
  static Result<ui_update::package::VerifiedPackage> verify(const std::string& name,
                                                            std::string_view shell = "0.2.4") {
    const std::string bytes = read_file(dir_->path() / (name + ".tlupdate"));
    return ui_update::package::verify_package(bytes_of(bytes), key_, shell, 1);
  }

  // gtest makes a new fixture object for each test, so what the suite shares has to be static. The
  // directory is held by pointer so that its lifetime runs from SetUpTestSuite to
  // TearDownTestSuite and not to the end of the program.
  static testing_support::TempDir* dir_;
  static std::string key_;
};
testing_support::TempDir* UiPackageTest::dir_ = nullptr;
std::string UiPackageTest::key_;

TEST_F(UiPackageTest, PythonZipfilePackageSignedByOpensslVerifies) {
  auto verified = verify("good");
  ASSERT_TRUE(verified.ok()) << verified.error().text();
  EXPECT_EQ(verified->manifest.version, "0.3.0");
  EXPECT_EQ(verified->manifest.revision, 7u);
  EXPECT_EQ(verified->manifest.notes, "notes");
  std::vector<std::string> paths;
  // Iteration order of the result is part of the check. A space is 0x20 and p is 0x70, so "a
  // b.css" comes before "app.js", and the dot of ".well-known" sorts before both.
  for (const auto& [path, bytes] : verified->files) paths.push_back(path);
  // Byte order, manifest files left out.
  EXPECT_EQ(paths, (std::vector<std::string>{".well-known/x", "a b.css", "app.js", "index.html"}));
  EXPECT_EQ(verified->files.at("app.js"), "console.log('package');");

  // Blanks around the key text are ignored.
  const std::string bytes = read_file(dir_->path() / "good.tlupdate");
  EXPECT_TRUE(
      ui_update::package::verify_package(bytes_of(bytes), "  " + key_ + "\r\n", "0.2.4", 1).ok());
}

TEST_F(UiPackageTest, DamagedPackagesGiveTheirText) {
  struct Case {
    const char* name;
    const char* text;
    bool prefix = false;  // the JSON reader's description follows
  };
  // Each name is a generated file without its .tlupdate ending. Several kinds of damage share one
  // text, for instance a foreign signature and a re-serialised manifest both give "invalid
  // signature", so the trace with the name is needed to tell which case failed.
  const Case cases[] = {
      {"too_short", "invalid ZIP"},
      {"over_20_mib", "package size exceeds limit"},
      {"eocd_comment_short", "invalid ZIP end record"},
      {"zip64", "unsupported ZIP64 directory"},
      {"disk_number", "invalid ZIP entry count or unsupported multidisk/ZIP64"},
      {"entries_on_disk", "invalid ZIP entry count or unsupported multidisk/ZIP64"},
      {"duplicate_entries", "duplicate ZIP entries"},
      {"path_absolute", "invalid asset path: /index.html"},
      {"path_double_slash", "invalid asset path: a//b.js"},
      {"path_drive", "invalid asset path: C:x"},
      {"path_directory", "invalid asset path: dir/"},
      {"path_dot", "invalid asset path: ./index.html"},
      {"path_dotdot", "invalid asset path: assets/../x"},
      {"path_backslash", "invalid asset path: a\\b"},
      {"symlink", "symlink or non-regular asset"},
      {"declared_size_over_budget", "expanded size exceeds limit"},
      {"missing_manifest", "missing manifest.json"},
      {"missing_sig", "missing manifest.sig"},
      {"sig_104_bytes", "expanded size exceeds limit"},
      {"manifest_over_1_mib", "expanded size exceeds limit"},
      {"sig_lower_case", "invalid Base32 signature"},
      {"sig_102_chars", "invalid Base32 signature"},
      {"sig_not_utf8", "invalid signature encoding"},
      {"sig_other_key", "invalid signature"},
      {"sig_reserialised", "invalid signature"},
      {"not_json_unsigned", "invalid signature"},
      {"schema_2", "unsupported manifest schema"},
      {"manifest_no_notes", "invalid manifest: missing field `notes`", true},
      {"manifest_extra_member", "invalid manifest: unknown field `extra`", true},
      {"sha_upper_case", "invalid SHA-256 digest (expected 64 lowercase hex characters)"},
      {"index_capital", "missing index.html"},
      {"reserved_path", "reserved asset path"},
      {"duplicate_manifest_asset", "duplicate manifest asset"},
      {"range_empty", "invalid shell version range"},
      {"shell_incompatible", "incompatible shell version"},
      {"api_2", "incompatible API version"},
      {"extra_entry", "extra or missing ZIP assets"},
      {"missing_asset", "missing asset: app.js"},
      {"wrong_digest", "asset digest mismatch: app.js"},
      {"size_mismatch", "asset size mismatch: app.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify(c.name);
    ASSERT_FALSE(verified.ok());
    // The kind is checked besides the text, so each refusal has to be reported as an update error
    // whichever step raised it.
    EXPECT_TRUE(verified.error().is(error::Kind::UiUpdate));
    if (c.prefix) {
      EXPECT_EQ(verified.error().text().rfind(c.text, 0), 0u) << verified.error().text();
    } else {
      EXPECT_EQ(verified.error().text(), c.text);
    }
  }
}

// A ZIP end record is 22 bytes without a comment: the 4-byte mark and 18 more. With those all zero
// it declares no entries, no directory bytes and no comment, which is a well-formed empty archive.
// It therefore passes the ZIP checks and fails only when the manifest is looked up.
TEST(UiPackageBytesTest, EndRecordAloneReachesTheManifestStep) {
  const std::string empty = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  auto verified = ui_update::package::verify_package(bytes_of(empty), "", "0.2.4", 1);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().text(), "missing manifest.json");
}

// The rules work on whole segments between slashes: "." and ".." are refused wherever they stand,
// but "..." is an ordinary name. An empty segment fails as well, which covers a leading, trailing
// or doubled slash. Backslashes and colons are refused because Windows reads them as separators
// and drive marks; spaces and non-ASCII names pass.
TEST(UiAssetPathTest, RefusesWhatCouldLeaveTheTreeAndKeepsTheRest) {
  for (const char* bad :
       {"", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "a\\b", "C:x", "x:"}) {
    SCOPED_TRACE(bad);
    auto checked = ui_update::package::validate_asset_path(bad);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().text(), std::string("invalid asset path: ") + bad);
  }
  // Needs a std::string with an explicit length. As a C string the path would end at the zero byte
  // and be checked as plain "a". It stands outside the loop for the same reason.
  EXPECT_FALSE(ui_update::package::validate_asset_path(std::string("a\0b", 3)).ok());
  for (const char* good : {"index.html", ".well-known/x", "a b.css", "...", "字体/宋体.woff2"})
    EXPECT_TRUE(ui_update::package::validate_asset_path(good).ok()) << good;
}

TEST(UiBase32Test, RoundTripsAndRefusesNonCanonicalTexts) {
  // Base32 works in groups of 5 bytes, so lengths 0 to 11 meet each remainder at least twice. The
  // byte values wrap at 256: for i = 7 the sum is 260 and is stored as 4.
  for (std::size_t n = 0; n <= 11; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 1);
    const std::string text = ui_update::package::base32_encode(data);
    auto back = ui_update::package::base32_decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(ui_update::package::base32_encode(bytes_of("foobar")), "MZXW6YTBOI");  // RFC 4648
  for (const char* bad :
       {"MZXW6YTBOI======", "mzxw6ytboi", "MZXW6YTBO", "MZ XW", "A", "MZXW6YTBOJ"})
    EXPECT_FALSE(ui_update::package::base32_decode(bad).ok()) << bad;
}

// RFC 8032 section 7.1, tests 1 to 3 and SHA(abc).
TEST(UiSignatureTest, Rfc8032VectorsVerifyAndAnyChangeFails) {
  struct Vector {
    const char* key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c664"
       "31e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.key);
    const std::string key = ui_update::package::base32_encode(from_hex(v.key));
    const Bytes message = from_hex(v.message);
    Bytes sig = from_hex(v.signature);
    EXPECT_TRUE(
        ui_update::package::verify_signature(message, ui_update::package::base32_encode(sig), key)
            .ok());
    // Flips one bit in the first half of the signature, the R part. Key and message stay the same,
    // so the refusal can only come from this change.
    sig[10] ^= 1;
    auto changed =
        ui_update::package::verify_signature(message, ui_update::package::base32_encode(sig), key);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().text(), "invalid signature");
  }
}

// The steps run as key text, key length, key point, signature text, signature length, and last the
// signature itself.
TEST(UiSignatureTest, KeyAndSignatureFormsAreCheckedInOrder) {
  const std::string good_key = ui_update::package::base32_encode(
      from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const std::string sig = ui_update::package::base32_encode(Bytes(64, 0));
  struct Case {
    std::string key;
    std::string signature;
    const char* text;
  };
  // y = 2 is no point of the curve: (y^2 - 1) / (d y^2 + 1) has no root.
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  // y = p, one past the field: not canonical.
  Bytes y_is_p = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The third case pairs a bad key point with a signature that is not Base32 either, and the key
  // is what gets reported. The line break after the signature is refused and not trimmed, although
  // verify_package ignores blanks around the key. 63 bytes encode to valid Base32, so that case
  // gets as far as the length check.
  const Case cases[] = {
      {"not base32!", sig, "invalid Base32 public key"},
      {ui_update::package::base32_encode(Bytes(35, 1)), "", "invalid public key length"},
      {ui_update::package::base32_encode(not_a_point), "lower", "invalid public key"},
      {ui_update::package::base32_encode(y_is_p), sig, "invalid public key"},
      {good_key, sig + "\n", "invalid Base32 signature"},
      {good_key, ui_update::package::base32_encode(Bytes(63, 0)), "invalid signature length"},
      {good_key, sig, "invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = ui_update::package::verify_signature({}, c.signature, c.key);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().text(), c.text);
  }
}

// Equations that a verifier without the small-order checks accepts: with the
// identity as key, [S]B - [k]A = [S]B, so R = [S]B passes for any message.
TEST(UiSignatureTest, SmallOrderKeysAndCommitmentsAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes scalar(32, 0);
  scalar[0] = 9;
  Bytes r(32);
  // The noclamp variant multiplies by 9 as it stands. Ordinary clamping would clear the low bits
  // and set a high one, so R would no longer be [9]B and the signature would fail for the wrong
  // reason.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), scalar.data()), 0);
  Bytes forged = r;
  forged.insert(forged.end(), scalar.begin(), scalar.end());
  auto checked = ui_update::package::verify_signature(bytes_of("message"),
                                                      ui_update::package::base32_encode(forged),
                                                      ui_update::package::base32_encode(identity));
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().text(), "invalid signature");

  // R the identity and S = 0 satisfy the equation for the identity key.
  Bytes zero_sig = identity;
  zero_sig.resize(64, 0);
  // Every small-order encoding is a curve point, so the refusal is the signature's.
  for (const char* small : {"0100000000000000000000000000000000000000000000000000000000000000",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "0000000000000000000000000000000000000000000000000000000000000000",
                            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"}) {
    SCOPED_TRACE(small);
    auto refused = ui_update::package::verify_signature(
        bytes_of("m"), ui_update::package::base32_encode(zero_sig),
        ui_update::package::base32_encode(from_hex(small)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "invalid signature");
  }
}

// S at or above the group order L is refused even where S - L would verify.
TEST(UiSignatureTest, NonCanonicalScalarIsRefused) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[32], sk[64];
  unsigned char seed[32] = {7};
  crypto_sign_seed_keypair(pk, sk, seed);
  Bytes sig(64);
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>("m"), 1, sk);
  const std::string key = ui_update::package::base32_encode(Bytes(pk, pk + 32));
  // The signature has to pass before it is altered; otherwise the refusal below could come from a
  // wrong key or message. Adding L leaves [S]B the same, so the range of S is the only thing that
  // changes.
  ASSERT_TRUE(ui_update::package::verify_signature(bytes_of("m"),
                                                   ui_update::package::base32_encode(sig), key)
                  .ok());
  // S + L, little-endian addition of the group order.
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // S is the second half of the signature, hence the offset 32. A byte sum is at most 255 + 255 +
  // 1 = 511, so the carry is 0 or 1. S is below L and L is below 2^253, so the sum fits in 32
  // bytes and no carry is left over at the end.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  auto refused = ui_update::package::verify_signature(bytes_of("m"),
                                                      ui_update::package::base32_encode(sig), key);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "invalid signature");
}

}  // namespace core_ui_update_package_test
