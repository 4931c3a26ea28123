// Secrets at rest: API keys and account passwords are stored sealed with
// AES-256-GCM under one random key per installation. The key lives in the
// user's Secret Service keyring when a session bus offers one, otherwise in
// "secret.key" (mode 0600) in the data directory. `init` runs once in the
// set-up step (it may block on D-Bus); a Sealer is immutable afterwards and
// may be used from any thread. No function here writes a secret to a log,
// standard error or an error text.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace secret {

// Stored form: kSealedPrefix + base64(nonce[12] ‖ ciphertext ‖ tag[16]),
// standard alphabet with padding, in the same TEXT column as clear text.
inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

// The text a feature fails with when its saved secret cannot be opened.
inline constexpr std::string_view kReenterText =
    "无法解密已保存的密钥，请重新输入 / The saved key could not be decrypted; "
    "please enter it again";

// The key file's name inside the data directory.
inline constexpr std::string_view kKeyFileName = "secret.key";

enum class KeyStorage {
  KeyringOrFile,  // the keyring when reachable, quietly the key file otherwise
  FileOnly,       // never touch D-Bus (tests, headless set-ups)
};

// Where the key that seals new values came from.
enum class KeySource { Keyring, File };

// True when `stored` carries the sealed prefix (whether or not it opens).
bool is_sealed(std::string_view stored);

class Sealer {
 public:
  // Success returns the stored form of `plain`; the empty text stays empty
  // (it is no secret, and callers test a stored key for emptiness). Each
  // call draws a fresh nonce, so equal texts seal differently. Fails with Io
  // only when the random source or the cipher cannot be used.
  Result<std::string> seal(std::string_view plain) const;

  // The clear text of `stored`. A value without the sealed prefix is clear
  // text from an older version and comes back unchanged. A sealed value that
  // does not open (another installation's key, tampered, truncated, bad
  // base64) reads as absent.
  std::optional<std::string> open(std::string_view stored) const;

  // As open, but a sealed value that does not open fails with
  // make_error(kReenterText), in the family the calling feature reports
  // (for example &Error::ai or &Error::account).
  Result<std::string> open_or_reask(std::string_view stored,
                                    Error (*make_error)(std::string)) const;

  KeySource key_source() const { return source_; }

 private:
  struct Keys;
  friend Result<Sealer> init(const std::filesystem::path& data_dir, KeyStorage storage);

  Sealer(std::shared_ptr<const Keys> keys, KeySource source)
      : keys_(std::move(keys)), source_(source) {}

  // Constant after construction; shared by copies.
  std::shared_ptr<const Keys> keys_;
  KeySource source_;
};

// Loads or creates the installation's key for `data_dir`, which must exist.
// An existing key file is used first; otherwise the keyring entry of
// schema "com.tessaloom.app.key" whose "data_dir" attribute names this
// directory, created on first use. When the keyring cannot be reached the
// key file is created (temp file with 0600, fsync, rename). A key found in
// both places still opens values sealed under the other one. Fails with Io
// naming the key file when it cannot be read or written or is not a key;
// nothing is written then.
Result<Sealer> init(const std::filesystem::path& data_dir,
                    KeyStorage storage = KeyStorage::KeyringOrFile);

}  // namespace secret
