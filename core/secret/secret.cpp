#include "core/secret/secret.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/util/util.h"

namespace secret {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Far above any key or password; keeps every length inside OpenSSL's int.
constexpr std::size_t kMaxPlainSize = 1 << 20;

using Key = std::array<std::uint8_t, kKeySize>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_cipher_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string base64_encode(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(raw),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Strict standard base64 with padding; EVP_DecodeBlock alone skips blanks
// and counts padding as data.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!is_base64_char(text[i])) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

std::optional<std::string> decrypt(const Key& key, std::string_view payload) {
  const auto nonce = payload.substr(0, kNonceSize);
  const auto cipher = payload.substr(kNonceSize, payload.size() - kNonceSize - kTagSize);
  std::string tag(payload.substr(payload.size() - kTagSize));

  CipherCtx ctx = new_cipher_ctx();
  if (!ctx) return std::nullopt;
  std::string plain(cipher.size(), '\0');
  int len = 0;
  int tail = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(nonce)) != 1)
    return std::nullopt;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes_of(cipher), static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) !=
      1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(len + tail));
  return plain;
}

// --- key file ---------------------------------------------------------------

Result<std::optional<Key>> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return Error::io_errno("cannot read the key file " + path.string(), errno);
  }
  Key key{};
  std::uint8_t extra = 0;
  const ssize_t got = ::read(fd, key.data(), key.size());
  const int read_errno = errno;
  const ssize_t more = got == static_cast<ssize_t>(key.size()) ? ::read(fd, &extra, 1) : 0;
  ::close(fd);
  if (got < 0) return Error::io_errno("cannot read the key file " + path.string(), read_errno);
  if (got != static_cast<ssize_t>(key.size()) || more != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return Error::io("the key file " + path.string() + " does not hold a key");
  }
  return std::optional<Key>(key);
}

Result<void> write_key_file(const std::filesystem::path& path, const Key& key) {
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // created 0600 whatever the umask
  if (fd < 0) return Error::io_errno("cannot create the key file " + path.string(), errno);
  const auto fail = [&](int errnum) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error::io_errno("cannot write the key file " + path.string(), errnum);
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < key.size()) {
    const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int errnum = errno;
    ::unlink(temp.c_str());
    return Error::io_errno("cannot write the key file " + path.string(), errnum);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temp.c_str());
    return Error::io_errno("cannot write the key file " + path.string(), errnum);
  }
  // The rename is durable only once the directory entry is.
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return error::ok();
}

// --- keyring ----------------------------------------------------------------

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.tessaloom.app.key";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// GDBus finds the session bus through DBUS_SESSION_BUS_ADDRESS or
// $XDG_RUNTIME_DIR/bus. Without either it would try X11 autolaunch, which
// starts a bus of its own; such a bus has no unlocked keyring anyway.
bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<Key> key_from_hex(std::string_view hex) {
  if (hex.size() != 2 * kKeySize) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Key key{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

struct KeyringLookup {
  bool reachable = false;  // the service answered (with or without an entry)
  std::optional<Key> key;
};

KeyringLookup keyring_lookup(const std::string& dir) {
  GError* err = nullptr;
  gchar* stored =
      secret_password_lookup_sync(key_schema(), nullptr, &err, "data_dir", dir.c_str(), nullptr);
  if (err != nullptr) {
    g_error_free(err);
    return {};
  }
  KeyringLookup out{.reachable = true, .key = std::nullopt};
  if (stored != nullptr) {
    // An entry that is not a key is replaced like a missing one.
    out.key = key_from_hex(stored);
    secret_password_free(stored);
  }
  return out;
}

bool keyring_store(const std::string& dir, const Key& key) {
  std::string hex = util::to_hex(key);
  const std::string label = "Tessaloom key for " + dir;
  GError* err = nullptr;
  const gboolean stored =
      secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 hex.c_str(), nullptr, &err, "data_dir", dir.c_str(), nullptr);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (err != nullptr) g_error_free(err);
  return stored != FALSE && err == nullptr;
}

}  // namespace

// The first key seals; every key is tried when opening.
struct Sealer::Keys {
  std::vector<Key> keys;
  ~Keys() {
    for (auto& k : keys) OPENSSL_cleanse(k.data(), k.size());
  }
};

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> Sealer::seal(std::string_view plain) const {
  if (plain.empty()) return std::string();
  if (!keys_) return Error::io("cannot seal a secret: no key");
  if (plain.size() > kMaxPlainSize) return Error::io("cannot seal a secret this large");
  const Key& key = keys_->keys.front();

  std::string payload(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(payload.data());
  if (RAND_bytes(out, kNonceSize) != 1) return Error::io("cannot seal a secret: no random nonce");
  CipherCtx ctx = new_cipher_ctx();
  int len = 0;
  int tail = 0;
  const bool sealed =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, bytes_of(plain),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + kNonceSize + plain.size()) == 1;
  if (!sealed) {
    OPENSSL_cleanse(payload.data(), payload.size());
    return Error::io("cannot seal a secret: the cipher failed");
  }
  return std::string(kSealedPrefix) + base64_encode(payload);
}

std::optional<std::string> Sealer::open(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  const auto payload = base64_decode(stored.substr(kSealedPrefix.size()));
  if (!keys_ || !payload || payload->size() < kNonceSize + kTagSize) return std::nullopt;
  for (const Key& key : keys_->keys) {
    if (auto plain = decrypt(key, *payload)) return plain;
  }
  return std::nullopt;
}

Result<std::string> Sealer::open_or_reask(std::string_view stored,
                                          Error (*make_error)(std::string)) const {
  if (auto plain = open(stored)) return std::move(*plain);
  return make_error(std::string(kReenterText));
}

Result<Sealer> init(const std::filesystem::path& data_dir, KeyStorage storage) {
  const std::filesystem::path key_path = data_dir / kKeyFileName;
  std::error_code ec;
  const std::string dir = std::filesystem::absolute(data_dir, ec).lexically_normal().string();
  if (ec) return Error::io("cannot resolve the data directory " + data_dir.string());

  auto keys = std::make_shared<Sealer::Keys>();
  const std::optional<Key> file_key = TRY(read_key_file(key_path));
  KeyringLookup keyring;
  if (storage == KeyStorage::KeyringOrFile && has_session_bus()) keyring = keyring_lookup(dir);

  // The file wins when both exist: it only appears when the keyring once
  // could not be reached, and what was sealed since then uses it.
  if (file_key) {
    keys->keys.push_back(*file_key);
    if (keyring.key && *keyring.key != *file_key) keys->keys.push_back(*keyring.key);
    return Sealer(std::move(keys), KeySource::File);
  }
  if (keyring.key) {
    keys->keys.push_back(*keyring.key);
    return Sealer(std::move(keys), KeySource::Keyring);
  }

  Key fresh{};
  if (RAND_bytes(fresh.data(), fresh.size()) != 1)
    return Error::io("cannot create a key: no random source");
  keys->keys.push_back(fresh);
  OPENSSL_cleanse(fresh.data(), fresh.size());
  // Only store when the lookup got an answer: after a failed lookup a store
  // could replace an entry that still holds the key of earlier values.
  if (keyring.reachable && keyring_store(dir, keys->keys.front()))
    return Sealer(std::move(keys), KeySource::Keyring);
  TRY(write_key_file(key_path, keys->keys.front()));
  return Sealer(std::move(keys), KeySource::File);
}

}  // namespace secret
