// Interface packages and release feeds signed with a key of the test's own
// (libsodium, from a fixed seed), written by the project's ZIP writer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class TestSigner {
 public:
  explicit TestSigner(unsigned char seed = 5);

  // The public key's base32 text followed by a line break, as a build carries it.
  const std::string& key_text() const { return key_text_; }
  // The base32 signature text of `message`.
  std::string sign(std::string_view message) const;

  // A package whose index.html and assets/app.js name the revision.
  std::string package(std::uint64_t revision, const std::string& version = "0.3.0",
                      const std::string& notes = "") const;
  // A package of `files` (path, bytes), index.html among them.
  std::string package_of(const std::vector<std::pair<std::string, std::string>>& files,
                         std::uint64_t revision, const std::string& version = "0.3.0",
                         const std::string& notes = "") const;
  // The SignedFeed JSON text of `release_json`.
  std::string feed(const std::string& release_json) const;

 private:
  unsigned char pk_[32];
  unsigned char sk_[64];
  std::string key_text_;
};

}  // namespace testing_support
