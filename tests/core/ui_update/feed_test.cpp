/*
 * Checks that a release feed, a Base32 payload with a detached Ed25519 signature, becomes a
 * release only when signature, JSON and field rules all hold. The fixture derives a key pair from
 * a fixed seed, writes release JSON, signs it and hands the encoded pair to verify_release_feed.
 * Refusals are compared by error text, which also pins the order of the checks where one input
 * breaks several rules. The last test needs no key and reads only the outer record.
 */
#include "core/ui_update/feed.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "core/ui_update/package.h"
#include "core/util/util.h"

namespace core_ui_update_feed_test {

using ui_update::feed::Release;
using ui_update::feed::SignedFeed;

class UiFeedTest : public ::testing::Test {
 protected:
  // The seed is 3 followed by 31 zero bytes, so each run gets the same keys and signatures. The
  // check is an EXPECT because gtest's ASSERT macros return from the function, which a constructor
  // does not allow.
  UiFeedTest() {
    EXPECT_GE(sodium_init(), 0);
    unsigned char seed[32] = {3};
    crypto_sign_seed_keypair(pk_, sk_, seed);
    key_ = ui_update::package::base32_encode(std::span<const std::uint8_t>(pk_, 32));
  }

  std::string sign(std::string_view payload) const {
    std::vector<std::uint8_t> sig(64);
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         sk_);
    return ui_update::package::base32_encode(sig);
  }
  // Signs the raw payload bytes, not their Base32 text. Whatever JSON a test passes in therefore
  // carries a valid signature, and a refusal has to come from a later step.
  SignedFeed feed_of(std::string_view payload) const {
    return {ui_update::package::base32_encode(
                std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())),
            sign(payload)};
  }
  // Written by hand in the member order and spacing of json::to_json, since SignedReleaseVerifies
  // compares the two strings. The size goes in unquoted and must be numeric text; extra has to
  // bring its own leading comma.
  static std::string release_json(
      const std::string& url = "https://dl.example/download/ui/a.tlupdate",
      const std::string& size = "100", const std::string& extra = "") {
    return R"({"version":"0.3.0","revision":9,"minShell":"0.2.0","maxShell":"1.0.0",)"
           R"("apiVersion":1,"notes":"n","url":")" +
           url + R"(","size":)" + size + R"(,"sha256":")" + std::string(64, 'a') + "\"" + extra +
           "}";
  }
  Result<Release> verify(const SignedFeed& feed) const {
    return ui_update::feed::verify_release_feed(feed, key_, "0.2.4", 1);
  }

  unsigned char pk_[32];
  unsigned char sk_[64];
  std::string key_;
};

TEST_F(UiFeedTest, SignedReleaseVerifies) {
  auto release = verify(feed_of(release_json()));
  ASSERT_TRUE(release.ok()) << release.error().text();
  EXPECT_EQ(release->revision, 9u);
  EXPECT_EQ(release->url, "https://dl.example/download/ui/a.tlupdate");
  EXPECT_EQ(json::to_json(*release), release_json());
}

TEST_F(UiFeedTest, RefusalsByStep) {
  const SignedFeed good = feed_of(release_json());
  struct Case {
    const char* name;
    SignedFeed feed;
    const char* text;
    bool prefix = false;
  };
  // A signature of 64 bytes is 512 bits and takes 103 Base32 characters, so 102 or an added line
  // break both miss the length. A payload of 1,677,728 characters passes the text limit but
  // decodes to 1,677,728 * 5 / 8 = 1,048,580 bytes, four more than 1 MiB.
  std::vector<Case> cases = {
      {"payload text too long",
       {std::string(1'677'729, 'A'), good.signature},
       "invalid feed payload or signature size"},
      {"payload decoding past 1 MiB",
       {std::string(1'677'728, 'A'), good.signature},
       "feed payload size exceeds limit"},
      {"signature 102",
       {good.payload, good.signature.substr(0, 102)},
       "invalid feed payload or signature size"},
      {"signature with line break",
       {good.payload, good.signature + "\n"},
       "invalid feed payload or signature size"},
      {"payload lower case",
       {util::ascii_lower(good.payload), good.signature},
       "invalid Base32 feed payload"},
      {"payload padded", {good.payload + "=", good.signature}, "invalid Base32 feed payload"},
      {"re-serialised",
       {feed_of(" " + release_json()).payload, good.signature},
       "invalid signature"},
      {"extra member", feed_of(release_json("https://a.example/x", "1", R"(,"extra":1)")),
       "invalid feed: unknown field `extra`", true},
      {"http", feed_of(release_json("http://a.example/x")),
       "package URL must be HTTPS without credentials or fragment"},
      {"user", feed_of(release_json("https://u@a.example/x")),
       "package URL must be HTTPS without credentials or fragment"},
      {"user and password", feed_of(release_json("https://u:p@a.example/x")),
       "package URL must be HTTPS without credentials or fragment"},
      {"empty fragment", feed_of(release_json("https://a.example/x#")),
       "package URL must be HTTPS without credentials or fragment"},
      {"bare path", feed_of(release_json("/download/ui/a.tlupdate")), "invalid package URL"},
      {"size 0", feed_of(release_json("https://a.example/x", "0")), "invalid package size"},
      {"size over 20 MiB", feed_of(release_json("https://a.example/x", "20971521")),
       "invalid package size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = verify(c.feed);
    ASSERT_FALSE(release.ok());
    if (c.prefix) {
      EXPECT_EQ(release.error().text().rfind(c.text, 0), 0u) << release.error().text();
    } else {
      EXPECT_EQ(release.error().text(), c.text);
    }
  }
  // 20,971,520 is exactly 20 MiB and still allowed, while the last case above is one byte more. A
  // port and a query are accepted at this step too.
  EXPECT_TRUE(verify(feed_of(release_json("https://a.example:8443/p?q=1", "20971520"))).ok());
}

// The payload is properly signed but also has a bad URL, size 0 and a one-letter digest. Only the
// first failure is reported, so the text shows that the range is checked before those three. Equal
// bounds already count as an invalid range.
TEST_F(UiFeedTest, EmptyRangeComesBeforeTheOtherRules) {
  const std::string payload = R"({"version":"0.3.0","revision":9,"minShell":"1.0.0",)"
                              R"("maxShell":"1.0.0","apiVersion":1,"notes":"","url":"bad",)"
                              R"("size":0,"sha256":"X"})";
  auto release = verify(feed_of(payload));
  ASSERT_FALSE(release.ok());
  EXPECT_EQ(release.error().text(), "invalid shell version range");
}

TEST(UiFeedRecordTest, SignedFeedReadsObjectOrPairAndRefusesExtras) {
  auto pair = json::read_text<SignedFeed>(R"(["P","S"])");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(*pair, (SignedFeed{"P", "S"}));
  auto extra = json::read_text<SignedFeed>(R"({"payload":"P","signature":"S","extra":1})");
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().text(), "unknown field `extra`, expected `payload` or `signature`");
  auto three = json::read_text<SignedFeed>(R"(["P","S","T"])");
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().text(), "invalid length 3, expected fewer elements in array");
}

}  // namespace core_ui_update_feed_test
