#include "core/secret/secret.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/util/atomic_file.h"
#include "core/util/base64.h"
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
  return util::base64::encode(
      std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto bytes = util::base64::decode(text);
  if (!bytes.ok()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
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

// False when a key file appeared meanwhile (another instance on the same
// data directory): it is kept, never replaced.
Result<bool> write_key_file(const std::filesystem::path& path, const Key& key) {
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // created 0600 whatever the umask
  if (fd < 0) return Error::io_errno("cannot create the key file " + path.string(), errno);
  const auto fail = [&](int errnum) -> Result<bool> {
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
  // A link, unlike a rename, never replaces a key file that is there; only
  // where the file system has no hard links does the rename serve.
  bool linked = ::link(temp.c_str(), path.c_str()) == 0;
  int errnum = errno;
  if (!linked && (errnum == EPERM || errnum == EOPNOTSUPP)) {
    linked = ::rename(temp.c_str(), path.c_str()) == 0;
    errnum = errno;
  }
  ::unlink(temp.c_str());
  if (!linked && errnum == EEXIST) return false;
  if (!linked) return Error::io_errno("cannot write the key file " + path.string(), errnum);
  // The link is durable only once the directory entry is.
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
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

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What the keyring said. Only Found, Stored and Empty are answers about
// this directory's entry; Failed and Unreachable say nothing about it.
struct KeyringAnswer {
  enum class Kind { Unreachable, Failed, Empty, Found, Stored };
  Kind kind = Kind::Unreachable;
  std::vector<Key> keys;  // Found
  std::string reason;     // Failed; for Empty, why a new key was not stored

  KeyringAnswer() = default;
  KeyringAnswer(const KeyringAnswer&) = default;
  KeyringAnswer(KeyringAnswer&&) = default;
  KeyringAnswer& operator=(const KeyringAnswer&) = default;
  KeyringAnswer& operator=(KeyringAnswer&&) = default;
  ~KeyringAnswer() {
    for (auto& k : keys) OPENSSL_cleanse(k.data(), k.size());
  }
};

// Errors that mean no Secret Service is there at all, which stays quiet.
bool is_absent_service(const GError* err) {
  if (err->domain == G_DBUS_ERROR)
    return err->code == G_DBUS_ERROR_SERVICE_UNKNOWN || err->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER;
  // Connecting to the bus itself failed.
  return err->domain == G_IO_ERROR && err->code != G_IO_ERROR_CANCELLED &&
         err->code != G_IO_ERROR_TIMED_OUT && err->code != G_IO_ERROR_DBUS_ERROR;
}

// One conversation with the Secret Service, driven by callbacks on the
// exchange thread's own main context. The caller may stop waiting at any
// time; the thread keeps the object alive until its last callback.
class KeyringExchange {
 public:
  KeyringExchange(std::string dir, std::optional<Key> to_store)
      : dir_(std::move(dir)), to_store_(std::move(to_store)), cancellable_(g_cancellable_new()) {}
  ~KeyringExchange() {
    if (to_store_) OPENSSL_cleanse(to_store_->data(), to_store_->size());
    g_object_unref(cancellable_);
  }
  KeyringExchange(const KeyringExchange&) = delete;
  KeyringExchange& operator=(const KeyringExchange&) = delete;

  // Body of the exchange thread.
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    attributes_ = secret_attributes_build(key_schema(), "data_dir", dir_.c_str(), nullptr);
    // A service of our own rather than libsecret's shared one: its proxy
    // belongs to this thread's context, which ends with the exchange.
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable_,
                        &KeyringExchange::on_service, this);
    while (!finished_) g_main_context_iteration(context, TRUE);
    // Released here, not by whichever thread drops the last reference.
    if (collection_ != nullptr) g_object_unref(collection_);
    if (service_ != nullptr) g_object_unref(service_);
    g_hash_table_unref(attributes_);
    // Late completions and the proxies' signal unsubscriptions free their
    // data only when dispatched on this context.
    while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // The answer, or nothing when `limit` passed first; the exchange is
  // cancelled then and its late answer dropped.
  std::optional<KeyringAnswer> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return answered_; })) return answer_;
    lock.unlock();
    g_cancellable_cancel(cancellable_);  // thread-safe; GDBus defers to its context
    return std::nullopt;
  }

 private:
  void finish(KeyringAnswer answer) {
    finished_ = true;
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    answered_ = true;
    cv_.notify_all();
  }

  void fail(GError* err, const char* what) {
    KeyringAnswer answer;
    answer.kind =
        is_absent_service(err) ? KeyringAnswer::Kind::Unreachable : KeyringAnswer::Kind::Failed;
    answer.reason = std::string(what) + ": " + err->message;
    g_error_free(err);
    finish(std::move(answer));
  }

  static void on_service(GObject*, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<KeyringExchange*>(self_ptr);
    GError* err = nullptr;
    self->service_ = secret_service_open_finish(result, &err);
    if (err != nullptr) return self->fail(err, "cannot open the keyring");
    // No SECRET_SEARCH_UNLOCK: unlocking could start a prompt.
    secret_service_search(
        self->service_, key_schema(), self->attributes_,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        self->cancellable_, &KeyringExchange::on_search, self);
  }

  static void on_search(GObject*, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<KeyringExchange*>(self_ptr);
    GError* err = nullptr;
    GList* items = secret_service_search_finish(self->service_, result, &err);
    if (err != nullptr) return self->fail(err, "cannot search the keyring");
    KeyringAnswer answer;
    bool locked = false;
    for (GList* it = items; it != nullptr; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      // An entry that is not a key is ignored; a new one goes beside it.
      if (auto key = key_from_hex(secret_value_get_text(value) ? secret_value_get_text(value) : ""))
        answer.keys.push_back(*key);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (!answer.keys.empty()) {
      answer.kind = KeyringAnswer::Kind::Found;
      return self->finish(std::move(answer));
    }
    if (locked) {
      answer.kind = KeyringAnswer::Kind::Failed;
      answer.reason = "the keyring holding the key is locked";
      return self->finish(std::move(answer));
    }
    secret_collection_for_alias(self->service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                self->cancellable_, &KeyringExchange::on_collection, self);
  }

  static void on_collection(GObject*, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<KeyringExchange*>(self_ptr);
    GError* err = nullptr;
    self->collection_ = secret_collection_for_alias_finish(result, &err);
    if (err != nullptr) return self->fail(err, "cannot read the default keyring");
    KeyringAnswer answer;
    answer.kind = KeyringAnswer::Kind::Empty;
    if (self->collection_ != nullptr && secret_collection_get_locked(self->collection_)) {
      // Its locked entries might not show in a search.
      answer.kind = KeyringAnswer::Kind::Failed;
      answer.reason = "the default keyring is locked";
      return self->finish(std::move(answer));
    }
    if (!self->to_store_) return self->finish(std::move(answer));
    if (self->collection_ == nullptr) {
      answer.reason = "the keyring has no default collection, and making one needs a prompt";
      return self->finish(std::move(answer));
    }
    std::string hex = util::to_hex(*self->to_store_);
    SecretValue* value = secret_value_new(hex.c_str(), -1, "text/plain");
    OPENSSL_cleanse(hex.data(), hex.size());
    const std::string label = "Tessaloom key for " + self->dir_;
    // Without SECRET_ITEM_CREATE_REPLACE: an entry of the same directory
    // that appeared meanwhile stays.
    secret_item_create(self->collection_, key_schema(), self->attributes_, label.c_str(), value,
                       SECRET_ITEM_CREATE_NONE, self->cancellable_, &KeyringExchange::on_created,
                       self);
    secret_value_unref(value);
  }

  static void on_created(GObject*, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<KeyringExchange*>(self_ptr);
    GError* err = nullptr;
    SecretItem* item = secret_item_create_finish(result, &err);
    KeyringAnswer answer;
    answer.kind = KeyringAnswer::Kind::Stored;
    if (err != nullptr) {
      // The lookup's answer stands: there was no entry to keep.
      answer.kind = KeyringAnswer::Kind::Empty;
      answer.reason = std::string("cannot store the key in the keyring: ") + err->message;
      g_error_free(err);
    }
    if (item != nullptr) g_object_unref(item);
    self->finish(std::move(answer));
  }

  // Constant after construction.
  const std::string dir_;
  std::optional<Key> to_store_;
  GCancellable* const cancellable_;

  // Used by the exchange thread only.
  GHashTable* attributes_ = nullptr;
  SecretService* service_ = nullptr;
  SecretCollection* collection_ = nullptr;
  bool finished_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;  // guarded by mu_
  KeyringAnswer answer_;   // guarded by mu_
};

// Looks up this directory's entry and, when there is none and `to_store` is
// given, stores it; within `limit`, whatever the service does.
KeyringAnswer ask_keyring(const std::string& dir, const std::optional<Key>& to_store,
                          std::chrono::milliseconds limit) {
  if (!has_session_bus()) return {};
  auto exchange = std::make_shared<KeyringExchange>(dir, to_store);
  try {
    std::thread([exchange] { exchange->run(); }).detach();
  } catch (const std::system_error& e) {
    KeyringAnswer answer;
    answer.kind = KeyringAnswer::Kind::Failed;
    answer.reason = std::string("cannot start the keyring thread: ") + e.what();
    return answer;
  }
  if (auto answer = exchange->wait_for(limit)) return std::move(*answer);
  KeyringAnswer answer;
  answer.kind = KeyringAnswer::Kind::Failed;
  answer.reason = "the keyring did not answer within " + duration_text(limit);
  return answer;
}

// --- the remembered place ---------------------------------------------------

enum class Location { Unknown, Keyring, File };

// Anything but the two words counts as unknown, which asks both places and
// so loses no key.
Location read_location(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string word;
  std::getline(in, word);
  if (word == "keyring") return Location::Keyring;
  if (word == "file") return Location::File;
  return Location::Unknown;
}

// A record that cannot be written leaves the next start asking both places,
// which is slower but loses nothing; so failures are dropped.
void record_location(const std::filesystem::path& path, Location location) {
  const std::string_view line = location == Location::Keyring ? "keyring\n" : "file\n";
  (void)util::atomic_file::write(
      path, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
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
  return init(data_dir, InitOptions{.storage = storage, .keyring_deadline = kKeyringDeadline});
}

Result<Sealer> init(const std::filesystem::path& data_dir, const InitOptions& options) {
  const std::filesystem::path key_path = data_dir / kKeyFileName;
  const std::filesystem::path location_path = data_dir / kKeyLocationFileName;
  std::error_code ec;
  const std::string dir = std::filesystem::absolute(data_dir, ec).lexically_normal().string();
  if (ec) return Error::io("cannot resolve the data directory " + data_dir.string());

  const std::optional<Key> file_key = TRY(read_key_file(key_path));
  const Location recorded = read_location(location_path);
  Key fresh{};
  if (!file_key && RAND_bytes(fresh.data(), fresh.size()) != 1)
    return Error::io("cannot create a key: no random source");
  struct Cleanse {
    Key& key;
    ~Cleanse() { OPENSSL_cleanse(key.data(), key.size()); }
  } cleanse{fresh};

  KeyringAnswer answer;
  const bool asks = options.storage == KeyStorage::KeyringOrFile && recorded != Location::File;
  if (asks) {
    // A new key may go to the keyring only while no place was chosen.
    const bool may_store = recorded == Location::Unknown && !file_key;
    answer = ask_keyring(dir, may_store ? std::optional<Key>(fresh) : std::nullopt,
                         options.keyring_deadline);
  }

  auto keys = std::make_shared<Sealer::Keys>();
  using Kind = KeyringAnswer::Kind;
  if (answer.kind == Kind::Found || answer.kind == Kind::Stored) {
    keys->keys = answer.kind == Kind::Found ? answer.keys : std::vector<Key>{fresh};
    if (file_key && std::find(keys->keys.begin(), keys->keys.end(), *file_key) == keys->keys.end())
      keys->keys.push_back(*file_key);
    if (recorded != Location::Keyring) record_location(location_path, Location::Keyring);
    return Sealer(std::move(keys), KeySource::Keyring);
  }

  std::string note = answer.reason;
  if (answer.kind == Kind::Empty && recorded == Location::Keyring) {
    note =
        "the keyring no longer holds the key of this data directory; values sealed under it "
        "cannot be opened";
  } else if (answer.kind == Kind::Unreachable) {
    // Quiet where no Secret Service exists, unless it held the key before.
    if (!asks || recorded != Location::Keyring) {
      note.clear();
    } else if (note.empty()) {
      note = "no session bus to reach the keyring";
    }
  }

  if (file_key) {
    keys->keys.push_back(*file_key);
  } else if (TRY(write_key_file(key_path, fresh))) {
    keys->keys.push_back(fresh);
  } else {
    const std::optional<Key> theirs = TRY(read_key_file(key_path));
    if (!theirs) return Error::io("the key file " + key_path.string() + " vanished");
    keys->keys.push_back(*theirs);
  }
  // Only an answer that the keyring holds no key here settles on the file.
  if (answer.kind == Kind::Empty) record_location(location_path, Location::File);
  return Sealer(std::move(keys), KeySource::File, std::move(note));
}

}  // namespace secret
