// Secrets at rest: API keys and account passwords are stored sealed with
// AES-256-GCM under one random key per installation. The key lives in the
// user's Secret Service keyring when a session bus offers one, otherwise in
// "secret.key" (mode 0600) in the data directory; "secret.location" there
// remembers which of the two holds it. `init` runs once in the set-up step
// and never waits on the keyring past its deadline; a Sealer is immutable
// afterwards and may be used from any thread. No function here writes a
// secret to a log, standard error or an error text.
#pragma once

#include <chrono>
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

// Names the place chosen for the key: "keyring" or "file", one line,
// written atomically next to the key file.
inline constexpr std::string_view kKeyLocationFileName = "secret.location";

// How long set-up waits for the keyring to answer before it uses the file.
inline constexpr std::chrono::milliseconds kKeyringDeadline{5000};

enum class KeyStorage {
  KeyringOrFile,  // the keyring when reachable, quietly the key file otherwise
  FileOnly,       // never touch D-Bus (tests, headless set-ups)
};

// Where the key that seals new values came from.
enum class KeySource { Keyring, File };

struct InitOptions {
  KeyStorage storage = KeyStorage::KeyringOrFile;
  // The whole keyring exchange (lookup and, for a new key, the store).
  std::chrono::milliseconds keyring_deadline = kKeyringDeadline;
};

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

  // Why the key file serves although the keyring was asked for (it did not
  // answer in time, is locked, would need a prompt, lost the key), in one
  // line without secrets; empty when there is nothing to tell, as when no
  // Secret Service exists at all.
  const std::string& keyring_note() const { return note_; }

 private:
  struct Keys;
  friend Result<Sealer> init(const std::filesystem::path& data_dir, const InitOptions& options);

  Sealer(std::shared_ptr<const Keys> keys, KeySource source, std::string note = {})
      : keys_(std::move(keys)), source_(source), note_(std::move(note)) {}

  // Constant after construction; shared by copies.
  std::shared_ptr<const Keys> keys_;
  KeySource source_;
  std::string note_;
};

// Loads or creates the installation's key for `data_dir`, which must exist.
// The keyring entry has the schema "com.tessaloom.app.key" and a "data_dir"
// attribute naming this directory. Fails with Io naming the key file when it
// cannot be read or written or is not a key; nothing is written then.
//
// The keyring is asked at most once, on a thread of its own with its own
// GLib main context, so the caller's thread (the GTK main loop included) only
// waits on a condition, for at most `keyring_deadline`; a late answer is
// dropped and the exchange is cancelled. Nothing here unlocks a keyring or
// starts a prompt: a locked keyring, or one whose default collection would
// have to be made first, is a failure like silence. Keys are never replaced
// in either place: a keyring entry is created without the replace flag and
// only when the lookup found none, and a key file is created with a link, so
// of two instances starting at once on a new directory the second adopts the
// first one's file. A key written without a record (a crash in between)
// leaves the next start undecided, which asks both places again.
//
// Which place seals, by what "secret.location" says:
// - "file": the key file; the keyring is not asked at all.
// - "keyring": the keyring's key. When the keyring fails (silence, locked,
//   no bus) the program still starts: the key file, created if missing,
//   seals for this run and the place stays "keyring"; values sealed under
//   the keyring's key read as absent until it answers again. On every later
//   start the key file's key also opens, so nothing sealed in either place
//   is lost and nothing is re-sealed. When the keyring answers that it holds
//   no key for this directory any more, the key file becomes the place.
// - nothing (new or older installations, or an unreadable record): the
//   keyring is asked. Its key wins and is recorded as "keyring", a key
//   file's key still opening; a new key goes to the keyring when it takes it
//   ("keyring"), otherwise to the key file. The file is recorded only after
//   the keyring answered that it holds no key here; after silence or a
//   locked keyring nothing is recorded, so a keyring that held the key of
//   older values is asked again on the next start.
// With FileOnly nothing is asked or recorded: it behaves as a start whose
// keyring cannot be reached.
Result<Sealer> init(const std::filesystem::path& data_dir, const InitOptions& options);
Result<Sealer> init(const std::filesystem::path& data_dir,
                    KeyStorage storage = KeyStorage::KeyringOrFile);

}  // namespace secret
